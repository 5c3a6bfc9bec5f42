#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# A no-op when everything is already present; refreshes the package lists only
# when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git
  clang-14 clang-tidy-14 clang-format-14 libclang-rt-14-dev
  # libraries
  libboost1.81-dev libssl-dev libgnutls28-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev
  librtmidi-dev portaudio19-dev libjack-jackd2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  libltc-dev libavutil-dev
  jackd2 jack-tools
  python3 python3-mido python3-rtmidi python3-websockets openssl
  # independent peers of the WebTransport checks: a browser, ngtcp2's example
  # server and a small server on quic-go (built offline from Debian's sources)
  chromium ngtcp2-server
  golang-go golang-github-lucas-clemente-quic-go-dev
)
# The browser check runs under Node; a Node already installed (any source) serves.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # jackd2 asks about realtime priority; answer it up front.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# playwright-core for the browser check, pinned by its lock file; skipped when
# the installed tree already matches the lock file. Never downloads a browser:
# the check drives Debian's chromium.
browser_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/bvtime-sync/tests/browser"
if ! cmp -s "$browser_dir/package-lock.json" "$browser_dir/node_modules/.installed-lock.json" 2>/dev/null; then
  (cd "$browser_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp "$browser_dir/package-lock.json" "$browser_dir/node_modules/.installed-lock.json"
fi
