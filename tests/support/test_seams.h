// The tool's two process seams as the tests link them: pauses are recorded instead of slept,
// and the end of a run is thrown back to the test instead of exiting the test process.
#pragma once

#include <cstdint>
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

// The link's reply time-out: the device's second unless a test facing a silent device
// shortens it (each device test starts with the second again).
constexpr int64_t DEVICE_REPLY_TIMEOUT_NANOSECONDS = 1000000000;
void set_reply_timeout_nanoseconds(int64_t timeout);
