#!/usr/bin/env bash
# Checks the Debian packages that scripts/package.sh left in build-package/: lintian on each,
# their contents, and the unpacked programs, manual pages and bash completion at work.
# The checks are the CTest project tests/package; arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

packaging/install-tools.sh check
version=$(sed -n 's/^project(zarvik VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
cmake -S tests/package -B build-package/checks -DPACKAGE_DIR="$PWD/build-package" \
    -DPACKAGE_VERSION="$version" >/dev/null
ctest --test-dir build-package/checks --output-on-failure -j2 --timeout 120 "$@"
