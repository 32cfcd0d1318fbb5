#include "flash/progress.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr long UPDATE_INTERVAL_NANOSECONDS = 250000000L;  // four updates a second at most

bool shown = false;
const char* progress_label = "";
uint32_t progress_total = 0;
long started_at = 0;
long last_update_at = 0;

long monotonic_nanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000L + now.tv_nsec;
}

bool on_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

}  // namespace

void progress_begin(const char* label, uint32_t total_bytes) {
    shown = on_terminal();
    progress_label = label;
    progress_total = total_bytes;
    started_at = last_update_at = monotonic_nanoseconds();
}

void progress_update(uint32_t done_bytes) {
    if (!shown) return;
    long now = monotonic_nanoseconds();
    if (now - last_update_at < UPDATE_INTERVAL_NANOSECONDS) return;
    last_update_at = now;
    double seconds = (now - started_at) / 1e9;
    double rate = seconds > 0 ? done_bytes / seconds : 0;
    double left = rate > 0 ? (progress_total - done_bytes) / rate : 0;
    fprintf(stderr, "\r\33[K%s %u / %u bytes, %.1f KiB/s, %.0f s left", progress_label, done_bytes,
            progress_total, rate / 1024, left);
}

void progress_note(const char* text) {
    if (!on_terminal()) return;
    shown = true;
    fprintf(stderr, "\r\33[K%s", text);
}

void progress_end() {
    if (shown) fprintf(stderr, "\r\33[K");
    shown = false;
}
