#!/usr/bin/env bash
# Builds both architectures, the virtual device and the tests, and runs every test; then, without
# arguments, the unit and device tests built as 32-bit code (scripts/test32.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DZARVIK_REQUIRE_32BIT=ON >/dev/null
cmake --build build
# Up to twelve at once, within the four slots of tests/cores.json: most cases take one, those
# that keep both cores busy (whole-flash transfers, fleets) take all four, and those that mostly
# wait out a silent device's time-outs take none (tests/share_cores.cmake).
ctest --test-dir build --output-on-failure -j12 "$@"
if [ "$#" -eq 0 ]; then
    scripts/test32.sh
fi
