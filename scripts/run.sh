#!/usr/bin/env bash
# Builds the program (installing what building and running it needs first)
# and runs it with the given arguments, in the caller's working directory:
#   scripts/run.sh            (the bridge service; setup mode without a configuration)
#   scripts/run.sh --help
# Build messages go to standard error, so standard output is the program's.
# Installs no test package and never uses the network once the packages are
# in place; with everything installed and built it starts the program at once.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build/release"

{
  bash "$repo/scripts/install-deps.sh" run
  export CCACHE_BASEDIR="$repo" CCACHE_NOHASHDIR=true
  # The release tree scripts/test.sh builds too (with the tests); configured
  # here, without them, only when nothing configured it yet.
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DRZ_TESTS=OFF -DRZ_BENCH=OFF >/dev/null
  fi
  # Ninja itself: it answers an up-to-date tree sooner than `cmake --build`.
  ninja -C "$build" ra-zizerov
} >&2

exec "$build/ra-zizerov-runtime/ra-zizerov" "$@"
