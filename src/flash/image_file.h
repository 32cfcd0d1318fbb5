// The image file of a program or verify run.
#pragma once

#include <cstdint>
#include <cstdio>

// Opens the file for reading; nullptr when it cannot be opened or is a directory (which opens
// but yields no bytes: refused before anything is erased).
FILE* open_image(const char* path);
// The bytes of the image that go to the flash: the file's size, at most the flash's.
uint32_t image_size(FILE* file);
