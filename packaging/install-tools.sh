#!/usr/bin/env bash
# Installs what building or checking the Debian packages needs, only when something is missing
# (Debian/Ubuntu; apt-get update once, first).
# Usage: install-tools.sh build   what scripts/package.sh needs to build the packages
#        install-tools.sh check   what scripts/check-packages.sh needs to check them (lintian, ...)
set -euo pipefail

missing=()
case "${1:-}" in
build)
    command -v dpkg-buildflags >/dev/null || missing+=(dpkg-dev)
    ;;
check)
    command -v lintian >/dev/null || missing+=(lintian)
    command -v file >/dev/null || missing+=(file)
    command -v man >/dev/null || missing+=(man-db)
    [ -f /usr/share/bash-completion/bash_completion ] || missing+=(bash-completion)
    ;;
*)
    echo "usage: $0 build|check" >&2
    exit 2
    ;;
esac
if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
