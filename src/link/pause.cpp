#include "link/pause.h"

#include <unistd.h>

void pause_seconds(unsigned seconds) {
    sleep(seconds);
}

void pause_microseconds(unsigned microseconds) {
    usleep(microseconds);
}
