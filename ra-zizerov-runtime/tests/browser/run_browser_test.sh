#!/bin/sh
# Runs a Node test of the operator page in Chromium:
#   run_browser_test.sh NODE_MODULES_DIR NODE_ARGUMENTS...
# When Node, Chromium or playwright-core is missing it says which and exits
# with 77, which CTest counts as skipped; under scripts/test.sh
# (RZ_REQUIRE_TEST_TOOLS=1), which installs them, it fails instead.
node_modules=$1
shift
missing=
command -v node >/dev/null 2>&1 || missing="$missing node"
[ -x /usr/bin/chromium ] || missing="$missing chromium"
[ -d "$node_modules/playwright-core" ] || missing="$missing playwright-core(node_modules)"
if [ -n "$missing" ]; then
  if [ "${RZ_REQUIRE_TEST_TOOLS:-}" = 1 ]; then
    echo "missing:$missing: run scripts/install-deps.sh test" >&2
    exit 1
  fi
  echo "skipped, missing:$missing (scripts/install-deps.sh test installs it)"
  exit 77
fi
exec node "$@"
