#include "link/pause.h"

#include <time.h>

#include <cerrno>

namespace {

// Sleeps the whole span: a sleep cut short by a signal sleeps on for the rest.
void sleep_for(timespec span) {
    while (nanosleep(&span, &span) != 0 && errno == EINTR) {
    }
}

}  // namespace

void pause_seconds(unsigned seconds) {
    sleep_for(timespec{static_cast<time_t>(seconds), 0});
}

void pause_microseconds(unsigned microseconds) {
    sleep_for(timespec{static_cast<time_t>(microseconds / 1000000),
                       static_cast<long>(microseconds % 1000000) * 1000});
}
