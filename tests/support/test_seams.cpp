#include "support/test_seams.h"

#include <cstdio>

#include "link/end_run.h"
#include "link/pause.h"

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

void end_run(int status) {
    fflush(stdout);
    throw RunEnded{status};
}
