#!/usr/bin/env bash
# Runs one libFuzzer target for a while on a copy of its seed corpus.
#   scripts/fuzz.sh <target> [seconds]     e.g. scripts/fuzz.sh json_reader_fuzz 600
# Builds with clang-14 in build/fuzz (every library instrumented for coverage
# and sanitized); the working corpus is build/fuzz/corpus/<name>, crashes land
# in build/fuzz/artifacts/<target>/.
set -euo pipefail
target=${1:?usage: scripts/fuzz.sh <target> [seconds]}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DRZ_FUZZ=ON -DRZ_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined"
cmake --build "$build" -j4 --target "$target"

name=${target%_fuzz}
seeds=$root/fuzz/corpus/$name
corpus=$build/corpus/$name
artifacts=$build/artifacts/$target
mkdir -p "$corpus" "$artifacts"
if [ -d "$seeds" ]; then cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true; fi

exec "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$artifacts/" "$corpus"
