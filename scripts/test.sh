#!/usr/bin/env bash
# Builds both architectures, the virtual device and the tests, and runs every test; then, without
# arguments, the unit and device tests built as 32-bit code (scripts/test32.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DZARVIK_REQUIRE_32BIT=ON >/dev/null
cmake --build build
# Four at a time: the long cases mostly wait out time-outs; those that keep both cores busy
# (whole-flash transfers) run alone.
ctest --test-dir build --output-on-failure -j4 "$@"
if [ "$#" -eq 0 ]; then
    scripts/test32.sh
fi
