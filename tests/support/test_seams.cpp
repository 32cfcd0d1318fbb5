/*
 * Test versions of the tool's seams. Pauses are recorded rather than slept, end_run throws, and
 * the reply time-out is a settable value that starts at the device's second.
 */
#include "support/test_seams.h"

#include <cstdio>

#include "link/end_run.h"
#include "link/pause.h"

namespace {
int64_t reply_timeout = DEVICE_REPLY_TIMEOUT_NANOSECONDS;
}  // namespace

int64_t reply_timeout_nanoseconds() {
    return reply_timeout;
}

void set_reply_timeout_nanoseconds(int64_t timeout) {
    reply_timeout = timeout;
}

RecordedPauses& recorded_pauses() {
    static RecordedPauses pauses;
    return pauses;
}

void clear_recorded_pauses() {
    recorded_pauses() = RecordedPauses{};
}

void pause_seconds(unsigned seconds) {
    recorded_pauses().seconds.push_back(seconds);
}

void pause_microseconds(unsigned microseconds) {
    recorded_pauses().microseconds.push_back(microseconds);
}

// Flushing first makes output printed before the end reach any capture before unwinding starts.
void end_run(int status) {
    fflush(stdout);
    throw RunEnded{status};
}
