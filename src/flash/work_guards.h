// Guards at the edges of the flash work: an image that would erase the flash for nothing or be
// cut without a word, and work that an interrupt stopped, with what it left behind.
#pragma once

#include <cstdint>
#include <cstdio>

class DumpFile;

// Checks the size of the image about to be programmed: 0 to go on; -1 for an empty image
// (with a line on standard error, before anything is erased). An image larger than the flash
// is programmed as its first bytes, with one line saying how many are left out.
int check_image_size(FILE* image, const char* path, uint32_t flash_size);

// A dump whose file could not be written: one line on standard error saying why and what the
// file holds now (the flash was read well; the message on standard output says only that the
// dump failed). The progress display is to be cleared first.
void note_dump_not_written(const DumpFile& dump, const char* path);

// Each ends the run with the interrupted status and one line saying what was stopped and what
// it left.
[[noreturn]] void stop_interrupted_dump(const DumpFile& dump, const char* path,
                                        uint32_t flash_size);
[[noreturn]] void stop_interrupted_verify(uint32_t compared, uint32_t total);
[[noreturn]] void stop_interrupted_before_erase();
[[noreturn]] void stop_interrupted_erase();
[[noreturn]] void stop_interrupted_programming(uint32_t programmed, uint32_t total);
