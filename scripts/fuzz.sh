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
# fuzz NAME: one target for the bounded time, on a fresh corpus seeded from tests/fuzz/corpus.
fuzz() {
    local name=$1 corpus
    corpus=$(mktemp -d)
    echo "fuzzing $name for $seconds s"
    if ! build-fuzz/tests/fuzz/${name}_fuzz -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix=build-fuzz/findings/${name}- "$corpus" tests/fuzz/corpus/$name \
        2>build-fuzz/${name}.log; then
        tail -n 40 build-fuzz/${name}.log
        echo "fuzzing $name found a fault" >&2
        return 1
    fi
    grep -E 'stat::number_of_executed_units' build-fuzz/${name}.log | sed "s/^/$name: /"
    rm -rf "$corpus"
}

# Two at a time, each on a core of its own: every target still runs for the whole bound.
failed=0
for pair in "cli setting_texts" "replies device_requests"; do
    pids=()
    for name in $pair; do
        fuzz "$name" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
done
exit $failed
