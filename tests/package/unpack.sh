#!/usr/bin/env bash
# Unpacks each package into ROOT/ARCHITECTURE, as dpkg would install it there.
# Usage: unpack.sh ROOT PACKAGE.deb...
set -euo pipefail
root=$1
shift
rm -rf "$root"
for deb in "$@"; do
    arch=$(dpkg-deb -f "$deb" Architecture)
    mkdir -p "$root/$arch"
    dpkg-deb -x "$deb" "$root/$arch"
done
find "$root" -type f | sort
