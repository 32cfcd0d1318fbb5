#!/usr/bin/env bash
# Builds the library, the virtual device and the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the fast tests under them: any report fails.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-sanitize -G Ninja -DZARVIK_SANITIZE=ON -DZARVIK_BENCH=OFF >/dev/null
cmake --build build-sanitize --target zarvik_unit_tests devsim_tests
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-sanitize --output-on-failure -j2 -L 'unit|devsim' -LE slow "$@"
