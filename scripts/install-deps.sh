#!/usr/bin/env bash
# Installs the Debian packages a command needs:
#   scripts/install-deps.sh run    building and running the program (scripts/run.sh)
#   scripts/install-deps.sh test   that, and what the tests and benchmarks need,
#                                  with the browser check's Node modules from npm
#                                  (scripts/test.sh)
# Once a list is installed, a marker in build/ (a copy of this script) says so
# and later calls skip the package checks; editing this script checks the
# lists again. Refreshes the package lists only when something is missing.
set -euo pipefail
what=${1:-test}
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
marker="$repo/build/.installed-deps-$what"

case "$what" in
  run | test) ;;
  *)
    echo "usage: scripts/install-deps.sh run|test" >&2
    exit 2
    ;;
esac
run_packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache
  # libraries
  libboost1.81-dev libssl-dev libgnutls28-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev
  nlohmann-json3-dev libtomlplusplus-dev libspdlog-dev libfmt-dev
  librtmidi-dev portaudio19-dev libjack-jackd2-dev libasound2-dev
  # a JACK server, for MIDI and audio where there is no ALSA sequencer or sound card
  jackd2
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  # independent peers the codecs are checked against
  libltc-dev libavutil-dev
  python3 python3-mido python3-rtmidi python3-websockets openssl
  # independent peers of the WebTransport checks: a browser, ngtcp2's example
  # server and a small server on quic-go (built offline from Debian's sources)
  chromium ngtcp2-server
  golang-go golang-github-lucas-clemente-quic-go-dev
  # scripts/fuzz.sh
  clang-14 libclang-rt-14-dev
)

install_packages() {
  local packages=("${run_packages[@]}")
  if [ "$what" = test ]; then
    packages+=("${test_packages[@]}")
    # The browser checks run under Node; a Node already installed (any source) serves.
    if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
      packages+=(nodejs npm)
    fi
  fi

  local missing=() p
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done

  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # jackd2 asks about realtime priority; answer it up front.
    echo "jackd2 jackd/tweak_rt_limits boolean false" | $sudo debconf-set-selections 2>/dev/null || true
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  mkdir -p "$(dirname "$marker")"
  cp "${BASH_SOURCE[0]}" "$marker"
}

if ! cmp -s "${BASH_SOURCE[0]}" "$marker"; then install_packages; fi

if [ "$what" = test ]; then
  # playwright-core for the browser checks, pinned by its lock file; skipped
  # when the installed tree already matches the lock file. Never downloads a
  # browser: the checks drive Debian's chromium.
  browser_dir="$repo/bvtime-sync/tests/browser"
  if ! cmp -s "$browser_dir/package-lock.json" "$browser_dir/node_modules/.installed-lock.json" 2>/dev/null; then
    (cd "$browser_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
    cp "$browser_dir/package-lock.json" "$browser_dir/node_modules/.installed-lock.json"
  fi
fi
