#!/usr/bin/env bash
# The unpacked manual pages are gzip files that man formats, each under its own name.
# Usage: manual_pages_test.sh ROOT (ROOT as unpack.sh left it)
set -euo pipefail
root=$1
failures=0

for page in amd64/usr/share/man/man1/zarvik.1.gz i386/usr/share/man/man1/zarvik.1.gz \
    amd64/usr/share/man/man1/zarvik-devsim.1.gz; do
    name=${page##*/}
    name=${name%.1.gz}
    status=0
    text=$(MANWIDTH=80 man -l "$root/$page" 2>&1) || status=$?
    # The line after NAME starts with the program's name.
    if ! gzip -t "$root/$page" || [ "$status" -ne 0 ] ||
        ! grep -A1 -x NAME <<<"$text" | grep -Eq "^ *$name +- "; then
        echo "$page: not a manual page of $name (man status $status):"
        head -n 20 <<<"$text"
        failures=$((failures + 1))
    else
        echo "$page: $(grep -A1 -x NAME <<<"$text" | tail -n 1 | tr -s " ")"
    fi
done

echo "manual pages: $failures failures"
[ "$failures" -eq 0 ]
