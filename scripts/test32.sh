#!/usr/bin/env bash
# Builds the library, the virtual device and their tests as 32-bit code and runs the unit and
# device tests there: the 32-bit build's arithmetic (clock, progress, file offsets) under test.
# With --ubsan the same, under UndefinedBehaviorSanitizer: any report fails.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build32
flags="-m32"
if [ "${1:-}" = "--ubsan" ]; then
    shift
    build=build32-ubsan
    flags="-m32 -fsanitize=undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DZARVIK_BUNDLED_GTEST=ON -DZARVIK_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" --target zarvik_unit_tests devsim_tests
# The mailbox's silent-device bound waits out some 200 one-second time-outs: the 64-bit run
# covers it.
ctest --test-dir "$build" --output-on-failure -j4 -L 'unit|devsim' -LE slow \
    -E 'PollsOfASilentDeviceNeverPass' "$@"
