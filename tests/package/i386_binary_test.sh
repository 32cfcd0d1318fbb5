#!/usr/bin/env bash
# The i386 package's program is the 32-bit build, needs libc alone, and was built with large
# file support (without it, opening an image or a dump file of 2 GiB or more fails).
# Usage: i386_binary_test.sh ROOT zarvik_V_i386.deb (ROOT as unpack.sh left it)
set -euo pipefail
zarvik=$1/i386/usr/bin/zarvik deb=$2
failures=0

kind=$(file -b "$zarvik")
echo "file: $kind"
if ! [[ $kind == "ELF 32-bit LSB "*", Intel 80386,"* ]]; then
    echo "not a 32-bit x86 program"
    failures=$((failures + 1))
fi

needed=$(readelf -d "$zarvik" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed: $needed"
if [ "$needed" != libc.so.6 ]; then
    echo "needs more than libc.so.6"
    failures=$((failures + 1))
fi

# lintian knows which calls lack their 64-bit-offset form; the tag is experimental (-E).
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp "$deb" "$copy/"
chmod -R a+rX "$copy"
as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(runuser -u nobody --)
lfs=$("${as_user[@]}" lintian -E --tags binary-file-built-without-LFS-support \
    "$copy/${deb##*/}" 2>&1) || true
if [ -n "$lfs" ]; then
    echo "$lfs"
    failures=$((failures + 1))
fi

echo "i386 binary: $failures failures"
[ "$failures" -eq 0 ]
