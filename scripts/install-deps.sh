#!/usr/bin/env bash
# Installs what building and testing need, only when something is missing (Debian/Ubuntu).
set -euo pipefail

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v g++ >/dev/null || missing+=(g++)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
# GNU parallel (not moreutils' program of the same name): the fleet test and benchmark.
[[ "$(parallel --version 2>/dev/null)" == "GNU parallel "* ]] || missing+=(parallel)
if ! echo 'int main() { return 0; }' | g++ -m32 -x c++ - -o /dev/null 2>/dev/null; then
    missing+=(g++-multilib)
fi
if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
