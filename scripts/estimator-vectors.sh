#!/usr/bin/env bash
# Regenerates bvtime-sync/tests/data/estimator_vectors.txt with the
# independent estimator model (bvtime-sync/tests/estimator_model.py).
#
# The model needs Debian's python3-scipy, which cannot be installed beside
# libboost1.81-dev (its python3-pythran dependency pulls libboost-dev 1.74).
# So the packages are downloaded and unpacked into a scratch directory, not
# installed; nothing on the system changes.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

cd "$scratch"
apt-get download -q python3-scipy python3-numpy python3-decorator liblbfgsb0 2>/dev/null
for deb in *.deb; do dpkg-deb -x "$deb" root; done

PYTHONPATH="$scratch/root/usr/lib/python3/dist-packages" \
LD_LIBRARY_PATH="$scratch/root/usr/lib/$(gcc -print-multiarch)" \
  /usr/bin/python3 "$here/bvtime-sync/tests/estimator_model.py" \
  "$here/bvtime-sync/tests/data/estimator_vectors.txt"
echo "wrote bvtime-sync/tests/data/estimator_vectors.txt"
