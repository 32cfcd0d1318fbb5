#!/usr/bin/env bash
# lintian has nothing to say about the package: no error, no warning, no note.
# Usage: lintian_clean.sh PACKAGE.deb
set -euo pipefail
deb=$1

# lintian asks not to be run as root: as root, run it as nobody on a copy nobody can read.
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp "$deb" "$copy/"
chmod 0755 "$copy"
chmod 0644 "$copy"/*.deb
as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(runuser -u nobody --)

status=0
output=$("${as_user[@]}" lintian "$copy/${deb##*/}" 2>&1) || status=$?
echo "lintian ${deb##*/}: status $status, ${#output} bytes of output"
if [ "$status" -ne 0 ] || [ -n "$output" ]; then
    echo "$output"
    exit 1
fi
