/*
 * Flushes standard output, then exits with the caller's status.
 */
#include "link/end_run.h"

#include <cstdio>
#include <cstdlib>

void end_run(int status) {
    fflush(stdout);
    exit(status);
}
