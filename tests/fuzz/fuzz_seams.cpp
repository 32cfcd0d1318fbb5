// Pauses cost nothing under the fuzzer, and an ended run comes back as an exception.
#include <cstdio>

#include "link/end_run.h"
#include "link/pause.h"

void pause_seconds(unsigned) {}
void pause_microseconds(unsigned) {}
int64_t reply_timeout_nanoseconds() {
    return 1000000000;
}

struct FuzzRunEnded {
    int status;
};

void end_run(int status) {
    fflush(stdout);
    throw FuzzRunEnded{status};
}
