#!/usr/bin/env bash
# Times a site update: every device of a fleet of virtual devices gets a 256 KiB image
# (-w image --verify image), first one device after another, then all at once through GNU
# parallel. Prints both wall times, the gain, and what the cores did: the CPU time of the tool
# runs and of the virtual devices, and how many cores that kept busy on average.
#
#   bench/fleet_bench.sh [BUILD_DIR [DEVICES [ZARVIK OPTIONS...]]]
#   bench/fleet_bench.sh build 16 --pipeline 16
#
# Loopback only. The serial pass takes DEVICES times a single update (13 s of erase each).
set -euo pipefail

build=$(realpath "${1:-build}")
devices=${2:-16}
shift $(($# < 2 ? $# : 2))
zarvik_options=("$@")
zarvik="$build/zarvik"
devsim="$build/zarvik-devsim"
for program in "$zarvik" "$devsim"; do
    [ -x "$program" ] || { echo "fleet_bench: no $program: build it first" >&2; exit 2; }
done
command -v parallel >/dev/null || { echo "fleet_bench: apt-get install parallel" >&2; exit 2; }

work=$(mktemp -d)
devsim_pid=""
failed=0
# The logs of a failed run are kept.
cleanup() {
    [ -z "$devsim_pid" ] || kill "$devsim_pid" 2>/dev/null || true
    [ "$failed" -ne 0 ] || rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir serial parallel
head -c $((256 * 1024)) /dev/urandom >image.bin

# Any free ports: the devices file is made from the lines that tell where each device listens.
"$devsim" --devices "$devices" --port 0 >devsim.out 2>devsim.err &
devsim_pid=$!
for _ in $(seq 100); do
    [ "$(grep -c listening devsim.out || true)" -eq "$devices" ] && break
    sleep 0.1
done
sed -n 's/.* listening at \([0-9.]*\):\([0-9]*\) .*/\1 \2/p' devsim.out >devices.txt
[ "$(wc -l <devices.txt)" -eq "$devices" ] || { echo "fleet_bench: devices did not start" >&2; exit 2; }

ticks_per_second=$(getconf CLK_TCK)
# CPU seconds of this shell's finished children (the tool runs, through parallel too) and of
# the virtual devices' process.
cpu_seconds() { awk -v t="$ticks_per_second" -v a="$2" -v b="$3" '{ printf "%.1f", ($a + $b) / t }' "$1"; }
tools_cpu() { cpu_seconds /proc/$$/stat 16 17; }             # cutime, cstime
devices_cpu() { cpu_seconds "/proc/$devsim_pid/stat" 14 15; }  # utime, stime

serial_pass() {
    while read -r ip port; do
        "$zarvik" -i "$ip" -p "$port" -w image.bin --verify image.bin "${zarvik_options[@]}" \
            </dev/null >"serial/${ip}_$port" 2>"serial/${ip}_$port.err" || failed=$((failed + 1))
    done <devices.txt
}
parallel_pass() {
    parallel --will-cite --jobs "$devices" --colsep ' ' --joblog parallel.joblog \
        --results 'parallel/{1}_{2}' \
        "$zarvik" -i {1} -p {2} -w image.bin --verify image.bin "${zarvik_options[@]}" \
        :::: devices.txt || failed=$((failed + $?))
}

# Runs one pass; prints its line and leaves its wall time in $wall.
timed() {
    local name=$1 started tools devs
    tools=$(tools_cpu)
    devs=$(devices_cpu)
    started=$EPOCHREALTIME
    "${name}_pass"
    wall=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
    tools=$(awk -v a="$tools" -v b="$(tools_cpu)" 'BEGIN { printf "%.1f", b - a }')
    devs=$(awk -v a="$devs" -v b="$(devices_cpu)" 'BEGIN { printf "%.1f", b - a }')
    printf '%-9s %7.1f s wall   CPU: tools %6.1f s, devices %6.1f s   cores busy %.2f\n' \
        "$name:" "$wall" "$tools" "$devs" "$(awk -v w="$wall" -v c="$tools" -v d="$devs" \
        'BEGIN { print (c + d) / w }')"
}

echo "$devices devices, 256 KiB image each:" \
    "zarvik -w image.bin --verify image.bin${zarvik_options[*]:+ ${zarvik_options[*]}}"
timed serial
serial_wall=$wall
timed parallel
awk -v s="$serial_wall" -v p="$wall" 'BEGIN { printf "gain:     %7.1fx\n", s / p }'
if [ "$failed" -ne 0 ]; then
    echo "fleet_bench: $failed runs failed; logs in $work" >&2
    exit 1
fi
