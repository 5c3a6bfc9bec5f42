#!/usr/bin/env bash
# Builds the project three times and runs its tests: the whole suite plain
# and with AddressSanitizer and UndefinedBehaviorSanitizer, then the tests
# labelled "concurrency" (the test programs marked CONCURRENT in rz_tests)
# with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi

configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DRZ_WERROR=$werror "$@"
}

run_suite() {
  local dir=$1 jack=$2; shift 2
  configure "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  # A test that fails is run once more before the build counts as failed: the
  # suite runs its network and timing tests side by side on every core, and a
  # loaded machine can stretch a wait past a test's slack. A failure seen twice
  # in a row still fails the run.
  ctest --test-dir "$dir" -j "$jobs" -LE jack --repeat until-pass:2 --output-on-failure --timeout 600
  if [ "$jack" = with-jack ]; then
    # The tests on a dummy JACK server run one at a time; such a server drops
    # periods when the machine is busy, so each gets up to three runs.
    ctest --test-dir "$dir" -L jack --repeat until-pass:3 --output-on-failure --timeout 600
  fi
}

source scripts/test-services.sh
start_test_services
trap stop_test_services EXIT

# Line tables only (-g1): enough for stack traces, and much quicker to build.
run_suite build/release with-jack -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
# The JACK tests are timing tests on a real-time server: the unoptimised
# sanitizer build misses JACK's periods, so they run in the plain build only.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize without-jack -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DRZ_SANITIZE=ON -DRZ_BENCH=OFF

configure build/tsan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DRZ_TSAN=ON -DRZ_BENCH=OFF
cmake --build build/tsan -j "$jobs" --target concurrency_tests
# The ThreadSanitizer runtime of GCC 12 predates kernels that randomise mmap
# with more bits (vm.mmap_rnd_bits 32) and stops there with "unexpected memory
# mapping": run the tests without address randomisation where the kernel lets us.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi
# Reports go to files, not to the tests' output: a test that meets a race on
# its first run may pass its second, and every report still fails the build.
reports=build/tsan/race-reports
rm -rf "$reports" && mkdir -p "$reports"
status=0
TSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/scripts/tsan.supp:log_path=$PWD/$reports/report" \
  "${no_aslr[@]}" ctest --test-dir build/tsan -L concurrency -j "$jobs" --repeat until-pass:2 --output-on-failure --timeout 600 ||
  status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  cat "$reports"/report.*
  echo "ThreadSanitizer reported the above (full reports in $reports)" >&2
  exit 1
fi
exit "$status"
