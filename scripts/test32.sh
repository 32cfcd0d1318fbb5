#!/usr/bin/env bash
# Builds and runs the unit and device tests as 32-bit code, the tool's library and the virtual
# device in them under UndefinedBehaviorSanitizer (any report fails): the 32-bit build's
# arithmetic (clock, progress, file offsets) under test. They are part of the main build and of
# scripts/test.sh (label x86_32); this runs them alone.
# --ubsan is accepted as before: the 32-bit library always runs under UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--ubsan" ]; then
    shift
fi
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DZARVIK_REQUIRE_32BIT=ON >/dev/null
cmake --build build --target zarvik_unit_tests32 devsim_tests32
ctest --test-dir build --output-on-failure -j16 -L x86_32 "$@"
