/*
 * Opens an image for reading, refusing directories, and counts the bytes of it that fit in the
 * flash.
 */
#include "flash/image_file.h"

#include <sys/stat.h>

#include <algorithm>

#include "flash/firmware.h"

FILE* open_image(const char* path) {
    FILE* file = fopen(path, "rb");
    struct stat status;
    if (file != nullptr && (fstat(fileno(file), &status) != 0 || S_ISDIR(status.st_mode))) {
        fclose(file);
        return nullptr;
    }
    return file;
}

uint32_t image_size(FILE* file) {
    struct stat status;
    // A size that cannot be read counts as the whole flash.
    if (fstat(fileno(file), &status) != 0 || status.st_size < 0) return FLASH_SIZE;
    return static_cast<uint32_t>(std::min<off_t>(status.st_size, FLASH_SIZE));
}
