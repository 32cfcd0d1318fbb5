#!/usr/bin/env bash
# Builds both architectures, the virtual device and the tests, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DZARVIK_REQUIRE_32BIT=ON >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j2 "$@"
