# shellcheck shell=bash
# Services the test suite needs, started for the length of one test run.
# Sourced by scripts/test.sh.

# JACK keeps a machine-wide table of at most eight servers in shared memory;
# a server that was killed leaves its row behind, and rows are only reclaimed
# for the same server name. The tests start their own dummy servers under
# pooled names, so with no JACK server running at all, a left-over table is
# stale and is removed before the run, and so is libjack's metadata database
# (a folder), which a JACK program killed while making it leaves half made.
clear_stale_jack_table() {
  if ! pgrep -x jackd >/dev/null 2>&1 && ! pgrep -x jackdbus >/dev/null 2>&1; then
    rm -rf /dev/shm/jack-shm-registry /dev/shm/jack_* /dev/shm/jack-[0-9]* 2>/dev/null || true
  fi
}

# Every process a stage's tests start carries RZ_TEST_RUN in its environment:
# ctest is given "<checkout>/<run>/<stage>", every child inherits it, and the
# test support passes it on to a program it starts with an environment of its
# own. The test support ties what a test starts to its test program, so that
# nothing should outlive a stage; whatever does is found by it.
test_run_prefix="$PWD/"
test_run_marker() {
  echo "$test_run_prefix$$/$1"
}

# The processes (other than this shell) whose RZ_TEST_RUN begins with $1.
marked_processes() {
  local dir entry
  for dir in /proc/[0-9]*; do
    [ "${dir#/proc/}" = "$$" ] && continue
    while IFS= read -r -d '' entry; do
      if [[ $entry == "RZ_TEST_RUN=$1"* ]]; then
        echo "${dir#/proc/}"
        break
      fi
    done 2>/dev/null <"$dir/environ"
  done
}

# Ends the processes marked with the prefix $1 that are still there after
# 5 s (a stopped one too); lists them on standard output. False when there
# were any.
end_marked_processes() {
  local pids alive pid
  pids=$(marked_processes "$1")
  for _ in $(seq 50); do
    alive=""
    for pid in $pids; do
      if kill -0 "$pid" 2>/dev/null; then alive="$alive $pid"; fi
    done
    pids=$alive
    [ -z "$pids" ] && return 0
    sleep 0.1
  done
  # shellcheck disable=SC2086 # one argument per process
  ps -o pid=,stat=,etimes=,args= -p "$(echo $pids | tr ' ' ',')" 2>/dev/null
  # shellcheck disable=SC2086
  kill -CONT $pids 2>/dev/null
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null
  return 1
}

start_test_services() {
  local left
  # What an earlier run of this checkout left, before its JACK servers'
  # table is judged.
  if ! left=$(end_marked_processes "$test_run_prefix"); then
    echo "Ended what an earlier test run left running:" >&2
    echo "$left" >&2
  fi
  clear_stale_jack_table
}

# At the end of the run, also one that was interrupted: what its stages'
# tests left is ended (after a stage that ran to its end, nothing is).
stop_test_services() {
  local left
  if ! left=$(end_marked_processes "$(test_run_marker "")"); then
    echo "The test run left these running; ended:" >&2
    echo "$left" >&2
  fi
}
