#!/usr/bin/env bash
# What each package holds, with modes and owners, and what it depends on: the tool's package
# holds the tool alone (both architectures alike), the device's package the device alone.
# Usage: contents_test.sh zarvik_V_amd64.deb zarvik_V_i386.deb zarvik-devsim_V_amd64.deb
set -euo pipefail
tool_amd64=$1 tool_i386=$2 devsim_amd64=$3
failures=0

# expect_contents PACKAGE.deb < listing: mode, owner and path of every entry, as dpkg -c shows.
expect_contents() {
    local expected actual
    expected=$(sort)
    actual=$(dpkg-deb -c "$1" | awk '{ print $1, $2, $6 }' | sort)
    if [ "$actual" != "$expected" ]; then
        echo "${1##*/}: unexpected contents (- expected, + found)"
        diff -u <(echo "$expected") <(echo "$actual") || true
        failures=$((failures + 1))
    fi
}

# expect_field PACKAGE.deb FIELD PATTERN: the control field matches the whole pattern.
expect_field() {
    local value
    value=$(dpkg-deb -f "$1" "$2")
    if ! [[ $value =~ ^$3$ ]]; then
        echo "${1##*/}: $2 is '$value', expected /$3/"
        failures=$((failures + 1))
    fi
}

for deb in "$tool_amd64" "$tool_i386"; do
    expect_contents "$deb" <<'LIST'
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/zarvik
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/zarvik
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/zarvik/
-rw-r--r-- root/root ./usr/share/doc/zarvik/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/zarvik/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/zarvik.1.gz
LIST
    expect_field "$deb" Package zarvik
done
expect_contents "$devsim_amd64" <<'LIST'
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/zarvik-devsim
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/zarvik-devsim/
-rw-r--r-- root/root ./usr/share/doc/zarvik-devsim/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/zarvik-devsim/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/zarvik-devsim.1.gz
LIST
expect_field "$devsim_amd64" Package zarvik-devsim

expect_field "$tool_amd64" Architecture amd64
expect_field "$tool_i386" Architecture i386
expect_field "$devsim_amd64" Architecture amd64
# Both programs link libstdc++ and libgcc statically: libc is all they need.
for deb in "$tool_amd64" "$tool_i386" "$devsim_amd64"; do
    expect_field "$deb" Depends 'libc6 \(>= 2\.[0-9]+\)'
done

echo "contents: $failures failures"
[ "$failures" -eq 0 ]
