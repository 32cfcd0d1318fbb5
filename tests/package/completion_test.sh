#!/usr/bin/env bash
# zarvik's bash completion: what it offers for a command line typed so far, and that the tool
# accepts every long name it offers.
# Usage: completion_test.sh COMPLETION_FILE ZARVIK
set -euo pipefail
completion=$(realpath "$1") zarvik=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir dumps
touch 'image one.bin' image2.bin
failures=0

# candidates WORD...: what the completion offers for the last word, one a line, sorted.
# The words are as typed, quotes and backslashes included, as bash hands them over.
candidates() {
    bash -c 'source "$1"
             shift
             COMP_WORDS=(zarvik "$@")
             COMP_CWORD=$#
             _zarvik zarvik "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
             [ "${#COMPREPLY[@]}" -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}"' \
        _ "$completion" "$@" | sort
}

# expect WORD... => CANDIDATE...
expect() {
    local words=() wanted actual
    while [ "$1" != "=>" ]; do
        words+=("$1")
        shift
    done
    shift
    actual=$(candidates "${words[@]}")
    wanted=$( [ "$#" -eq 0 ] || printf '%s\n' "$@" | sort)
    if [ "$actual" != "$wanted" ]; then
        echo "zarvik ${words[*]}<Tab>: expected"
        echo "${wanted:-(nothing)}" | sed 's/^/    /'
        echo "  got"
        echo "${actual:-(nothing)}" | sed 's/^/    /'
        failures=$((failures + 1))
    fi
}

long_names=("--Input  ServerIP" "--Input  ServerPort" "--change ServerIP" "--change ServerPort"
    "--change Mac" "--change TsPort" "--Multicast Enable" "--Multicast Disenable"
    "--write firmware to flash" "--read  firmware from flash" "--check  firmware's version"
    "--check zarvik's version" --tries --verify --trace --pipeline --help)
short_options=(-i -p -I -P -M -T -E -D -w -r -v -d -S)

# Options: whole names, whatever quoting the typed prefix uses.
expect '' '=>' "${short_options[@]}" "${long_names[@]}"
expect -- '=>' "${long_names[@]}"
expect --ch '=>' '--change ServerIP' '--change ServerPort' '--change Mac' '--change TsPort' \
    "--check  firmware's version" "--check zarvik's version"
expect '--change\ M' '=>' '--change Mac'
expect '"--change M' '=>' '--change Mac'
expect "'--check z" '=>' "--check zarvik's version"
expect '--check\ \ ' '=>' "--check  firmware's version"
expect --wr '=>' '--write firmware to flash'
expect --tr '=>' --trace --tries
expect -D -v '=>' -v
expect --nothing '=>'

# Arguments: file names, counts in their range, nothing for addresses, ports and MACs.
expect -r '' '=>' dumps 'image one.bin' image2.bin
expect -w im '=>' 'image one.bin' image2.bin
expect '--write\ firmware\ to\ flash' im '=>' 'image one.bin' image2.bin
expect '"--read  firmware from flash"' d '=>' dumps
expect --wr im '=>' 'image one.bin' image2.bin
expect --verify '' '=>' dumps 'image one.bin' image2.bin
expect --tries '' '=>' 1 2 3 4 5 6 7 8 9 10
expect --tries = '' '=>' 1 2 3 4 5 6 7 8 9 10
expect --tries = 1 '=>' 1 10
expect --pipeline 6 '=>' 6 60 61 62 63 64
expect --pip 6 '=>' 6 60 61 62 63 64
expect -i 1 '=>'
expect '--change\ Mac' '' '=>'
expect -T '' '=>'
# An ambiguous prefix takes no argument: the tool refuses it, so options are offered.
expect --check -d '=>' -d

# Every long name offered is one the tool accepts (-d ends the run once the line is parsed;
# --help ends it before -d).
mapfile -t offered < <(candidates --)
for name in "${offered[@]}"; do
    shown="This is zarvik-"
    case $name in
        --Multicast\ Disenable | --check* | --trace) args=() ;;
        --help) args=() shown=$'\nUsage: zarvik:' ;;
        --verify | --write* | --read*) args=(image2.bin) ;;
        *) args=(1) ;;
    esac
    status=0
    output=$("$zarvik" "$name" "${args[@]}" -d 2>&1) || status=$?
    if [ "$status" -ne 0 ] || [[ $output != "$shown"* ]]; then
        echo "zarvik refuses '$name' ${args[*]}: status $status"
        head -n 3 <<<"$output"
        failures=$((failures + 1))
    fi
done

echo "bash completion: $failures failures"
[ "$failures" -eq 0 ]
