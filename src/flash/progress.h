// A progress display on standard error for the long silent waits, only when standard error
// is a terminal; standard output is never touched.
#pragma once

#include <cstdint>

void progress_begin(const char* label, uint32_t total_bytes);
void progress_update(uint32_t done_bytes);
void progress_note(const char* text);
void progress_end();
