/*
 * Keeps one process-wide progress record and turns byte counts into a bar line with rate and time
 * left, drawn only where the console allows a bar. progress_begin or progress_note arms it,
 * progress_update redraws at most every quarter second, and progress_end hides the bar and disarms
 * updates.
 */
#include "flash/progress.h"

#include <cstdio>

#include "link/clock.h"
#include "link/console.h"

namespace {

constexpr int64_t UPDATE_INTERVAL_NANOSECONDS = 250000000;  // four updates a second at most

// The progress of the run's one transfer or wait at a time: process-wide state, listed in
// ARCHITECTURE.md.
struct Progress {
    bool shown = false;
    const char* label = "";
    uint32_t total = 0;
    int64_t started_at = 0;
    int64_t last_update_at = 0;
};
Progress progress;

}  // namespace

ProgressFigures progress_figures(int64_t started, int64_t now, uint32_t done_bytes,
                                 uint32_t total_bytes) {
    double seconds = static_cast<double>(now - started) / NANOSECONDS_PER_SECOND;
    double rate = seconds > 0 ? done_bytes / seconds : 0;
    // Example: 512 KiB done in 4 s is 131072 bytes/s (128 KiB/s); with 1 MiB total, 524288 bytes
    // remain, so 4 s left.
    double left = rate > 0 && total_bytes > done_bytes ? (total_bytes - done_bytes) / rate : 0;
    return ProgressFigures{rate / 1024, left};
}

void progress_begin(const char* label, uint32_t total_bytes) {
    progress.shown = console_bar_possible();
    progress.label = label;
    progress.total = total_bytes;
    progress.started_at = progress.last_update_at = monotonic_nanoseconds();
}

void progress_update(uint32_t done_bytes) {
    // Without a bar, updates skip the clock reading and the formatting.
    if (!progress.shown) return;
    int64_t now = monotonic_nanoseconds();
    // A too-early update is dropped, and last_update_at moves only when a line is drawn.
    if (now - progress.last_update_at < UPDATE_INTERVAL_NANOSECONDS) return;
    progress.last_update_at = now;
    ProgressFigures figures =
        progress_figures(progress.started_at, now, done_bytes, progress.total);
    char text[128];
    snprintf(text, sizeof text, "%s %u / %u bytes, %.1f KiB/s, %.0f s left", progress.label,
             done_bytes, progress.total, figures.kib_per_second, figures.seconds_left);
    console_show_bar(text);
}

void progress_note(const char* text) {
    progress.shown = console_bar_possible();
    console_show_bar(text);
}

void progress_end() {
    console_hide_bar();
    progress.shown = false;
}
