# Services the test suite needs, started for the length of one test run.
# Sourced by scripts/test.sh.

# JACK keeps a machine-wide table of at most eight servers in shared memory;
# a server that was killed leaves its row behind, and rows are only reclaimed
# for the same server name. The tests start their own dummy servers under
# pooled names, so with no JACK server running at all, a left-over table is
# stale and is removed before the run.
clear_stale_jack_table() {
  if ! pgrep -x jackd >/dev/null 2>&1 && ! pgrep -x jackdbus >/dev/null 2>&1; then
    rm -f /dev/shm/jack-shm-registry /dev/shm/jack_* /dev/shm/jack-[0-9]* 2>/dev/null || true
  fi
}

start_test_services() {
  clear_stale_jack_table
}

stop_test_services() {
  :
}
