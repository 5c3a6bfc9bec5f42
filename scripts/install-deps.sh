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
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks about realtime priority; answer it up front.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
