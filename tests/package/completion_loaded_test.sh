#!/usr/bin/env bash
# bash-completion finds the unpacked completion under the name of the command and it
# completes: the file is where bash-completion looks for `zarvik`.
# Usage: completion_loaded_test.sh ROOT (an unpacked tool package)
set -euo pipefail
root=$(realpath "$1")

reply=$(XDG_DATA_DIRS=$root/usr/share bash -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion zarvik || { echo "no completion found for zarvik"; exit 1; }
    complete -p zarvik
    COMP_WORDS=(zarvik --wr)
    COMP_CWORD=1
    _zarvik zarvik --wr zarvik
    printf "%s\n" "${COMPREPLY[@]}"' 2>&1)
echo "$reply"
[ "$(tail -n 1 <<<"$reply")" = "--write firmware to flash" ]
