#!/usr/bin/env bash
# The main job, end to end on this machine: builds zarvik and the virtual device, starts the
# device on loopback, and runs zarvik against it: the settings report, a setting change, the
# firmware version, a dump of the whole flash, and an erase and program of an image.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target zarvik zarvik-devsim

work=$(mktemp -d)
port=5000
build/zarvik-devsim --port "$port" --eeprom "$work/eeprom.bin" &
device=$!
trap 'kill "$device" 2>/dev/null; wait "$device" 2>/dev/null; rm -rf "$work"' EXIT
sleep 0.3

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; "$@"; }

step build/zarvik -i 127.0.0.1 -p "$port"
step build/zarvik -i 127.0.0.1 -p "$port" -T 4321 -M 02:5a:52:00:00:01
step build/zarvik -i 127.0.0.1 -p "$port" -v || true
head -c 300000 /dev/urandom > "$work/image.bin"
step build/zarvik -i 127.0.0.1 -p "$port" -w "$work/image.bin" --verify "$work/image.bin"
step build/zarvik -i 127.0.0.1 -p "$port" -r "$work/dump.bin"
if cmp -n 300000 "$work/image.bin" "$work/dump.bin"; then
    echo
    echo "The dump holds the programmed image byte for byte."
else
    echo "The dump differs from the image!" >&2
    exit 1
fi
