#!/usr/bin/env bash
# Builds the Debian package of zarvik and zarvik-devsim with their manual pages.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARVIK_TESTS=OFF \
    -DZARVIK_BENCH=OFF >/dev/null
cmake --build build-package --target zarvik zarvik-devsim
(cd build-package && cpack -G DEB >/dev/null)
ls build-package/*.deb
