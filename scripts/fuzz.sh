#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (default 20 s).
# Fails on any finding; the input that found it is left in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}

CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZARVIK_FUZZ=ON -DZARVIK_TESTS=OFF \
    -DZARVIK_BENCH=OFF >/dev/null
cmake --build build-fuzz --target cli_fuzz setting_texts_fuzz replies_fuzz device_requests_fuzz

mkdir -p build-fuzz/findings
for name in cli setting_texts replies device_requests; do
    corpus=$(mktemp -d)
    echo "fuzzing $name for $seconds s"
    if ! build-fuzz/tests/fuzz/${name}_fuzz -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix=build-fuzz/findings/${name}- "$corpus" tests/fuzz/corpus/$name \
        2>build-fuzz/${name}.log; then
        tail -n 40 build-fuzz/${name}.log
        echo "fuzzing $name found a fault" >&2
        exit 1
    fi
    grep -E 'stat::number_of_executed_units' build-fuzz/${name}.log | sed "s/^/$name: /"
    rm -rf "$corpus"
done
