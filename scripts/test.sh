#!/usr/bin/env bash
# Builds both architectures, the virtual device and the tests (the unit and device tests also as
# 32-bit code under UBSan), and runs them: every test without arguments; with arguments, ctest's
# selection, e.g. -LE slow for the fast loop.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DZARVIK_REQUIRE_32BIT=ON >/dev/null
cmake --build build
# Up to sixteen at once, within the eight slots of tests/cores.json: most cases take two, a
# whole-flash transfer four, a fleet all eight, and those that mostly wait one or none
# (tests/share_cores.cmake).
ctest --test-dir build --output-on-failure -j16 "$@"
