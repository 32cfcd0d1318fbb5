#!/usr/bin/env bash
# The unpacked programs run: both builds of the tool print their version line, and read the
# settings and the firmware version of the unpacked virtual device on loopback.
# Usage: installed_programs_test.sh ROOT VERSION (ROOT as unpack.sh left it)
set -euo pipefail
root=$1 version=$2
work=$(mktemp -d)
device=
trap '[ -z "$device" ] || kill "$device" 2>/dev/null; wait; rm -rf "$work"' EXIT
failures=0

# expect_run WHAT EXPECTED_STATUS EXPECTED_LINE... -- COMMAND...: each line is in the output.
expect_run() {
    local what=$1 expected_status=$2 expected=() status=0 output line
    shift 2
    while [ "$1" != -- ]; do
        expected+=("$1")
        shift
    done
    shift
    output=$("$@" 2>&1) || status=$?
    for line in "${expected[@]}"; do
        if [ "$status" -ne "$expected_status" ] || ! grep -qxF -- "$line" <<<"$output"; then
            echo "$what: status $status (expected $expected_status), no line '$line' in:"
            echo "$output"
            failures=$((failures + 1))
            return
        fi
    done
    echo "$what: ok"
}

# Any free port: the device says which one it took.
"$root/amd64/usr/bin/zarvik-devsim" --port 0 --eeprom "$work/eeprom.bin" --flash-id ef4016 \
    >"$work/device.log" 2>&1 &
device=$!
port=
for _ in $(seq 50); do
    port=$(sed -n 's/.*listening at 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/device.log")
    [ -z "$port" ] || break
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "the unpacked zarvik-devsim did not start:"
    cat "$work/device.log"
    exit 1
fi

for arch in amd64 i386; do
    zarvik=$root/$arch/usr/bin/zarvik
    expect_run "$arch -d" 0 "This is zarvik-$version" -- "$zarvik" -d
    expect_run "$arch settings report" 0 "connect success!" "IP:127.0.0.1" "Port:$port" -- \
        "$zarvik" -i 127.0.0.1 -p "$port"
    expect_run "$arch firmware version" 0 "FW Version : 0x4016" -- \
        "$zarvik" -i 127.0.0.1 -p "$port" -v
done

echo "installed programs: $failures failures"
[ "$failures" -eq 0 ]
