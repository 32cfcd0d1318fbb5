// The tool's two process seams as the tests link them: pauses are recorded instead of slept,
// and the end of a run is thrown back to the test instead of exiting the test process.
#pragma once

#include <vector>

struct RunEnded {
    int status;
};

struct RecordedPauses {
    std::vector<unsigned> seconds;       // every pause_seconds, in order
    std::vector<unsigned> microseconds;  // every pause_microseconds, in order
};

RecordedPauses& recorded_pauses();
void clear_recorded_pauses();
