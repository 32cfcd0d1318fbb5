#!/usr/bin/env bash
# Deliberate faults, one at a time, to show that the tests catch them: each mutant is applied to
# a temporary copy of the tree, built there, and run against a selection of the tests (by
# default the fast loop, -LE slow); the report names the tests that failed for each.
#
#   scripts/mutants.sh                   every mutant against the fast loop
#   scripts/mutants.sh -L e2e            ... against the tests that ctest selects so
#   MUTANTS="chunk-size" scripts/mutants.sh   only the mutants whose names match this regex
#   MUTANTS_COPY=/tmp/zarvik-mutants.XXXXXX scripts/mutants.sh   reuse the copy (and its build)
#                                        that an earlier run kept: it says where
#
# Each mutant names a file, the exact original line(s), their faulty replacement, and the fault
# it stands for. A mutant whose original is no longer in its file is reported as such: move it
# to where the code went. A mutant that no test catches fails the script.
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true  # a & in a replacement stays a &
cd "$(dirname "$0")/.."

names=()
files=()
faults=()
originals=()
replacements=()
mutant() {  # name file fault original replacement
    names+=("$1")
    files+=("$2")
    faults+=("$3")
    originals+=("$4")
    replacements+=("$5")
}

# --- Transport (src/link) ---------------------------------------------------------------------
mutant window-echo-unchecked src/link/exchange.cpp \
    "in a window, any reply is taken for the awaited one without checking its echo" \
    '        if (size < 0 || matcher_.takes(request, reply, size)) return size;' \
    '        if (size < 0 || window != nullptr || matcher_.takes(request, reply, size)) return size;'
mutant late-reply-taken-for-next src/link/reply_matcher.cpp \
    "a read after a lost reply takes the late or copied reply of an earlier read for its own, and is not read again" \
    '        read_doubtful_ = echo_ == Echo::present && reads_in_doubt_ > 0 && read_recently(reply + 4);' \
    '        read_doubtful_ = false;'

mutant held-back-reply-unclaimed src/link/reply_matcher.cpp \
    "a read reply passed over as a later read's is never checked against the read taken next: a reply held back past its window stands in for a later word's" \
    '    if (window->last_read_named || read_recently(value)) return;' \
    '    return;'
mutant read-before-loss-kept src/link/reply_matcher.cpp \
    "a read taken right before the request a window ends at keeps what it took: the next word's read-back reply, with the replies that would show it lost too" \
    '    if (!window->names_suspects || !right_after_a_read || window->last_read_named) return;' \
    '    return;'
# --- Chip commands (src/flash/spi_engine.cpp) -------------------------------------------------
mutant page-without-write-enable src/flash/spi_engine.cpp \
    "a page is programmed without its own write enable" \
    '    int count = spi_WriteEnable_requests(requests);
    const uint8_t head[8] = {OP_PAGE_PROGRAM, address[0], address[1], address[2],' \
    '    int count = 0;
    const uint8_t head[8] = {OP_PAGE_PROGRAM, address[0], address[1], address[2],'
mutant page-status-poll-skipped src/flash/spi_engine.cpp \
    "a page is taken for programmed without polling the flash's status" \
    '    if (send_requests(requests, count, nullptr, requests_in_flight) != 0) return PAGE_NOT_SENT;' \
    '    if (send_requests(requests, count, nullptr, requests_in_flight) != 0) return PAGE_NOT_SENT;
    return PAGE_PROGRAMMED;'

# --- Actions (src/settings, src/flash) --------------------------------------------------------
mutant settings-chunk-size src/settings/eeprom_24cxx.cpp \
    "the settings memory is moved in chunks of 7 bytes instead of 8" \
    'constexpr uint16_t CHUNK_SIZE = 8;' \
    'constexpr uint16_t CHUNK_SIZE = 7;'
mutant erase-not-waited src/flash/page_programmer.cpp \
    "programming starts after the erase command's pause without checking that the erase ended" \
    '    wait_for_erase();
    progress_end();' \
    '    progress_end();'

# --- Running them ----------------------------------------------------------------------------
selection=("$@")
[ "${#selection[@]}" -gt 0 ] || selection=(-LE slow)
wanted=${MUTANTS:-.}

# The copy is kept (its build saves the next run a whole build); the tree is copied in anew, and
# the files that mutants change get a fresh time, so that no object built from a mutant stays.
copy=${MUTANTS_COPY:-$(mktemp -d /tmp/zarvik-mutants.XXXXXX)}
tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$copy"
for file in "${files[@]}"; do touch "$copy/$file"; done
echo "building the tree as it is in $copy (kept for MUTANTS_COPY=$copy) ..."
cmake -S "$copy" -B "$copy/build" -G Ninja -DZARVIK_REQUIRE_32BIT=ON -DZARVIK_BENCH=OFF >/dev/null
cmake --build "$copy/build" >"$copy/build.log" 2>&1 || { tail -n 30 "$copy/build.log"; exit 1; }

# Replaces the one occurrence of $2 in file $1 by $3; fails when it is not there exactly once.
apply() {
    local content
    content=$(<"$1")
    local rest=${content#*"$2"}
    if [ "$rest" = "$content" ] || [ "${rest#*"$2"}" != "$rest" ]; then
        return 1
    fi
    printf '%s\n' "${content/"$2"/"$3"}" >"$1"
}

# The original back, with a time newer than the mutant's objects, so that they are rebuilt.
restore() {
    mv "$1.orig" "$1"
    touch "$1"
}

summary=()
escaped=0
for i in "${!names[@]}"; do
    name=${names[$i]}
    [[ $name =~ $wanted ]] || continue
    file=$copy/${files[$i]}
    cp "$file" "$file.orig"
    if ! apply "$file" "${originals[$i]}" "${replacements[$i]}"; then
        summary+=("$name: its original is not (once) in ${files[$i]}: re-target it")
        escaped=1
        continue
    fi
    echo "=== $name (${files[$i]}): ${faults[$i]}"
    if ! cmake --build "$copy/build" >"$copy/$name.build.log" 2>&1; then
        summary+=("$name: does not build (see the compiler's complaint below)")
        tail -n 20 "$copy/$name.build.log"
        restore "$file"
        escaped=1
        continue
    fi
    ctest --test-dir "$copy/build" -j16 --timeout 300 "${selection[@]}" >"$copy/$name.log" 2>&1 || true
    failed=$(sed -n '/The following tests FAILED:/,$p' "$copy/$name.log" |
        sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p')
    count=$(printf '%s' "$failed" | grep -c . || true)
    echo "$failed" | sed 's/^/    caught by /'
    if [ "$count" -eq 0 ]; then
        summary+=("$name: NOT CAUGHT (${faults[$i]})")
        escaped=1
    else
        summary+=("$name: caught by $count tests, e.g. $(echo "$failed" | head -n 3 | paste -sd ' ')")
    fi
    restore "$file"
done

echo
echo "mutants against: ctest ${selection[*]}"
printf '%s\n' "${summary[@]}"
exit "$escaped"
