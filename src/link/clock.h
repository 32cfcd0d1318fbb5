// The one monotonic clock of the tool, in 64-bit nanoseconds on both builds: a 32-bit long
// would overflow on every reading.
#pragma once

#include <time.h>

#include <cstdint>

constexpr int64_t NANOSECONDS_PER_SECOND = 1000000000;

constexpr int64_t timespec_nanoseconds(const timespec& at) {
    return static_cast<int64_t>(at.tv_sec) * NANOSECONDS_PER_SECOND + at.tv_nsec;
}

inline int64_t monotonic_nanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return timespec_nanoseconds(now);
}
