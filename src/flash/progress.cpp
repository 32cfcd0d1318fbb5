#include "flash/progress.h"

#include <cstdio>

#include "link/clock.h"
#include "link/console.h"

namespace {

constexpr int64_t UPDATE_INTERVAL_NANOSECONDS = 250000000;  // four updates a second at most

bool shown = false;
const char* progress_label = "";
uint32_t progress_total = 0;
int64_t started_at = 0;
int64_t last_update_at = 0;

}  // namespace

ProgressFigures progress_figures(int64_t started, int64_t now, uint32_t done_bytes,
                                 uint32_t total_bytes) {
    double seconds = static_cast<double>(now - started) / NANOSECONDS_PER_SECOND;
    double rate = seconds > 0 ? done_bytes / seconds : 0;
    double left = rate > 0 && total_bytes > done_bytes ? (total_bytes - done_bytes) / rate : 0;
    return ProgressFigures{rate / 1024, left};
}

void progress_begin(const char* label, uint32_t total_bytes) {
    shown = console_bar_possible();
    progress_label = label;
    progress_total = total_bytes;
    started_at = last_update_at = monotonic_nanoseconds();
}

void progress_update(uint32_t done_bytes) {
    if (!shown) return;
    int64_t now = monotonic_nanoseconds();
    if (now - last_update_at < UPDATE_INTERVAL_NANOSECONDS) return;
    last_update_at = now;
    ProgressFigures figures = progress_figures(started_at, now, done_bytes, progress_total);
    char text[128];
    snprintf(text, sizeof text, "%s %u / %u bytes, %.1f KiB/s, %.0f s left", progress_label,
             done_bytes, progress_total, figures.kib_per_second, figures.seconds_left);
    console_show_bar(text);
}

void progress_note(const char* text) {
    shown = console_bar_possible();
    console_show_bar(text);
}

void progress_end() {
    console_hide_bar();
    shown = false;
}
