#!/usr/bin/env bash
# Builds the project three times and runs its tests: the whole suite plain
# and with AddressSanitizer and UndefinedBehaviorSanitizer, then the tests
# labelled "concurrency" (the test programs marked CONCURRENT in rz_tests)
# with ThreadSanitizer. Every stage runs even when an earlier one failed; the
# run ends with one summary line per stage and the tests that failed, and
# fails when any stage did.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

bash scripts/install-deps.sh test || exit 1

jobs=$(nproc)
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
# Tests that need an outside tool (Chromium, the Node modules) fail rather
# than skip when it is missing: this command installs them.
export RZ_REQUIRE_TEST_TOOLS=1
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi

results=build/test-results
rm -rf "$results" && mkdir -p "$results"

configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DRZ_WERROR=$werror -DRZ_TESTS=ON "$@"
}

# ctest_logged STAGE CTEST_ARGUMENTS...: runs ctest (after the command in the
# array ctest_prefix, if any), its output shown and kept in
# $results/STAGE.*.log, its status in the .status file beside it. Whatever
# its tests left running is ended and listed in $results/STAGE.left-running,
# which fails the stage: nothing of one stage meets the next.
ctest_prefix=()
ctest_logged() {
  local stage=$1; shift
  local log marker left
  log=$(mktemp "$results/$stage.XXXX.log")
  marker=$(test_run_marker "$stage")
  RZ_TEST_RUN=$marker "${ctest_prefix[@]}" ctest "$@" 2>&1 | tee "$log"
  echo "${PIPESTATUS[0]}" >"${log%.log}.status"
  if ! left=$(end_marked_processes "$marker"); then
    echo "The tests left these running; ended:" >&2
    echo "$left" | tee -a "$results/$stage.left-running" >&2
  fi
}

# A stage whose build failed is reported as such; its tests do not run.
build_failed() {
  echo "build failed" >"$results/$1.build-failed"
}

run_suite() {
  local stage=$1 dir=$2 jack=$3; shift 3
  if ! configure "$dir" "$@" || ! cmake --build "$dir" -j "$jobs"; then
    build_failed "$stage"
    return
  fi
  # Every test runs once: one that fails fails the run.
  ctest_logged "$stage" --test-dir "$dir" -j "$jobs" -LE jack --output-on-failure --timeout 600
  if [ "$jack" = with-jack ]; then
    # The tests on a dummy JACK server run one at a time (RUN_SERIAL).
    ctest_logged "$stage" --test-dir "$dir" -L jack --output-on-failure --timeout 600
  fi
}

source scripts/test-services.sh
start_test_services
trap stop_test_services EXIT

# Line tables only (-g1): enough for stack traces, and much quicker to build.
run_suite release build/release with-jack -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DRZ_BENCH=ON
# The JACK tests are timing tests on a real-time server: the unoptimised
# sanitizer build misses JACK's periods, so they run (and are built) in the
# plain build only.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite sanitize build/sanitize without-jack -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" \
  -DRZ_SANITIZE=ON -DRZ_BENCH=OFF -DRZ_JACK_TESTS=OFF

if configure build/tsan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DRZ_TSAN=ON -DRZ_BENCH=OFF &&
  cmake --build build/tsan -j "$jobs" --target concurrency_tests; then
  # The ThreadSanitizer runtime of GCC 12 predates kernels that randomise mmap
  # with more bits (vm.mmap_rnd_bits 32) and stops there with "unexpected
  # memory mapping": run the tests without address randomisation where the
  # kernel lets us.
  if setarch "$(uname -m)" -R true 2>/dev/null; then ctest_prefix=(setarch "$(uname -m)" -R); fi
  # Reports go to files as well as failing their test: every report fails
  # the run, also one a test's own output would not show.
  reports=build/tsan/race-reports
  rm -rf "$reports" && mkdir -p "$reports"
  TSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/scripts/tsan.supp:log_path=$PWD/$reports/report" \
    ctest_logged tsan --test-dir build/tsan -L concurrency -j "$jobs" --output-on-failure --timeout 600
  ctest_prefix=()
  if compgen -G "$reports/report.*" >/dev/null; then
    cat "$reports"/report.*
    echo "ThreadSanitizer reported the above (full reports in $reports)" | tee "$results/tsan.race-reports" >&2
  fi
else
  build_failed tsan
fi

/usr/bin/python3 scripts/test-summary.py "$results" release sanitize tsan
