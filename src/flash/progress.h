// A progress display for the long transfers and waits, drawn by the console on a terminal.
#pragma once

#include <cstdint>

void progress_begin(const char* label, uint32_t total_bytes);
void progress_update(uint32_t done_bytes);
void progress_note(const char* text);
void progress_end();

// The rate and the time left, from 64-bit clock readings in nanoseconds.
struct ProgressFigures {
    double kib_per_second;
    double seconds_left;
};
ProgressFigures progress_figures(int64_t started_at, int64_t now, uint32_t done_bytes,
                                 uint32_t total_bytes);
