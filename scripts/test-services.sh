# Services the test suite needs, started for the length of one test run.
# Sourced by scripts/test.sh.

start_test_services() {
  :
}

stop_test_services() {
  :
}
