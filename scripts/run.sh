#!/usr/bin/env bash
# Builds the program (installing what the build needs first) and runs it with
# the given arguments, in the caller's working directory:
#   scripts/run.sh            (the bridge service; setup mode without a configuration)
#   scripts/run.sh --help
# Build messages go to standard error, so standard output is the program's.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build/release"

{
  bash "$repo/scripts/install-deps.sh"
  export CCACHE_BASEDIR="$repo" CCACHE_NOHASHDIR=true
  # The same release tree that scripts/test.sh builds.
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
  cmake --build "$build" --target ra-zizerov
} >&2

exec "$build/ra-zizerov-runtime/ra-zizerov" "$@"
