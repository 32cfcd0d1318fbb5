// The virtual device's clock for the tool: preloaded into a run of zarvik, it shortens the
// tool's own waits, which are the device's times seen from the tool (the erase's 13-second
// pause, the erase waits, the host waits, the one-second reply time-out). The tool itself always
// waits as long as the device contract says; the virtual device answers at once, so the tests
// and demonstrations need not.
//
//   LD_PRELOAD=libzarvik-timewarp.so ZARVIK_TIME_WARP=N zarvik ...
//     every pause lasts 1/N of its length;
//   ZARVIK_TIME_WARP_TIMEOUTS=1 as well
//     so does every wait for a reply that does not come (a silent device).
// The tool's monotonic clock skips forward by the part of each wait that was skipped, so the
// tool sees its waits as whole: a time-out measured on that clock still runs out. A reply that
// comes within a shortened wait is seen at its real time.
//
// Only what the tool calls is wrapped: nanosleep, ppoll and clock_gettime, for the 64-bit and
// (built with -m32) the 32-bit build.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#define NANOSECONDS_PER_SECOND 1000000000LL

typedef int (*nanosleep_function)(const struct timespec*, struct timespec*);
typedef int (*ppoll_function)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
typedef int (*clock_gettime_function)(clockid_t, struct timespec*);

static nanosleep_function real_nanosleep;
static ppoll_function real_ppoll;
static clock_gettime_function real_clock_gettime;
static int64_t warp = 1;                      // waits last 1/warp of their length
static int warp_time_outs;                    // reply time-outs too, not only pauses
static volatile int64_t skipped_nanoseconds;  // what the clock skips forward by

__attribute__((constructor)) static void take_the_knobs(void) {
    real_nanosleep = (nanosleep_function)dlsym(RTLD_NEXT, "nanosleep");
    real_ppoll = (ppoll_function)dlsym(RTLD_NEXT, "ppoll");
    real_clock_gettime = (clock_gettime_function)dlsym(RTLD_NEXT, "clock_gettime");
    const char* factor = getenv("ZARVIK_TIME_WARP");
    if (factor && atoll(factor) > 1) warp = atoll(factor);
    const char* time_outs = getenv("ZARVIK_TIME_WARP_TIMEOUTS");
    warp_time_outs = time_outs && time_outs[0] == '1';
}

static int64_t nanoseconds_of(const struct timespec* span) {
    return (int64_t)span->tv_sec * NANOSECONDS_PER_SECOND + span->tv_nsec;
}

static struct timespec timespec_of(int64_t nanoseconds) {
    struct timespec span = {(time_t)(nanoseconds / NANOSECONDS_PER_SECOND),
                            (long)(nanoseconds % NANOSECONDS_PER_SECOND)};
    return span;
}

static int is_monotonic(clockid_t clock) {
    return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW ||
           clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_BOOTTIME;
}

int clock_gettime(clockid_t clock, struct timespec* now) {
    int result = real_clock_gettime(clock, now);
    if (result == 0 && is_monotonic(clock)) {
        *now = timespec_of(nanoseconds_of(now) + skipped_nanoseconds);
    }
    return result;
}

// A sleep cut short by a signal leaves the rest, in the caller's time.
int nanosleep(const struct timespec* span, struct timespec* rest) {
    int64_t asked = nanoseconds_of(span);
    struct timespec shortened = timespec_of(asked / warp);
    struct timespec real_rest = {0, 0};  // stays 0 when the sleep is whole
    int result = real_nanosleep(&shortened, &real_rest);
    int64_t left = nanoseconds_of(&real_rest) * warp;
    if (left > asked) left = asked;
    int64_t slept = nanoseconds_of(&shortened) - nanoseconds_of(&real_rest);
    skipped_nanoseconds += (asked - left) - slept;
    if (result != 0 && rest) *rest = timespec_of(left);
    return result;
}

int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* limit, const sigset_t* mask) {
    if (!limit || !warp_time_outs) return real_ppoll(fds, count, limit, mask);
    int64_t asked = nanoseconds_of(limit);
    struct timespec shortened = timespec_of(asked / warp);
    int ready = real_ppoll(fds, count, &shortened, mask);
    // Nothing came in the shortened wait: the whole wait has passed.
    if (ready == 0) skipped_nanoseconds += asked - nanoseconds_of(&shortened);
    return ready;
}
