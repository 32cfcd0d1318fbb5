#!/usr/bin/env bash
# Builds the library, the virtual device and the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the fast tests under them: any report fails.
# (The 32-bit tests run under UBSan in the main build: scripts/test.sh, label x86_32.)
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-sanitize -G Ninja -DZARVIK_SANITIZE=ON -DZARVIK_BENCH=OFF >/dev/null
cmake --build build-sanitize --target zarvik_unit_tests devsim_tests
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Within the slots of tests/cores.json, as in the main run: the cases that wait share them.
ctest --test-dir build-sanitize --output-on-failure -j16 -L 'unit|devsim' -LE slow "$@"
