// The one seam for sleeping: the shipped binary really sleeps, tests link a recorder instead.
#pragma once

#include <cstdint>

void pause_seconds(unsigned seconds);
void pause_microseconds(unsigned microseconds);

// How long a register request waits for its reply before it counts as lost: the device's one
// second. Tests that face a silent device shorten it instead of waiting out every second.
int64_t reply_timeout_nanoseconds();
