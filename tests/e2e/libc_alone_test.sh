#!/usr/bin/env bash
# The shipped programs depend on libc alone: nothing else is NEEDED (libstdc++ and libgcc are
# linked in; anything that pulls in their exception runtime adds the dynamic loader).
# Usage: libc_alone_test.sh PROGRAM...
set -euo pipefail
failures=0
for program in "$@"; do
    needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ')
    echo "${program##*/}: $needed"
    if [ "$needed" != libc.so.6 ]; then
        echo "${program##*/} needs more than libc.so.6"
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ]
