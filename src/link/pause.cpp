#include "link/pause.h"

#include <time.h>

#include <cerrno>

#include "link/clock.h"
#include "link/interrupt.h"

namespace {

// Sleeps the whole span: a sleep cut short by a signal sleeps on for the rest, unless the
// signal interrupted the run, which then stops at once.
void sleep_for(timespec span) {
    if (run_interrupted()) return;
    while (nanosleep(&span, &span) != 0 && errno == EINTR && !run_interrupted()) {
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

int64_t reply_timeout_nanoseconds() {
    return NANOSECONDS_PER_SECOND;
}
