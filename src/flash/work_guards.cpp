#include "flash/work_guards.h"

#include <sys/stat.h>

#include "flash/dump_file.h"
#include "flash/progress.h"
#include "link/console.h"
#include "link/interrupt.h"

int check_image_size(FILE* image, const char* path, uint32_t flash_size) {
    // A byte read and put back tells an empty image from one whose size the file system does
    // not know (a pipe, a file of /proc); a read that fails is left to the programming loop.
    int first = fgetc(image);
    if (first == EOF && !ferror(image)) {
        console_note("zarvik: %s is empty: nothing was erased or programmed", path);
        return -1;
    }
    if (first != EOF) ungetc(first, image);
    struct stat status;
    if (fstat(fileno(image), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    long long size = status.st_size;
    if (size > flash_size) {
        console_note(
            "zarvik: %s is %lld bytes, larger than the %u-byte flash: its last %lld bytes "
            "are left out",
            path, size, flash_size, size - flash_size);
    }
    return 0;
}

void stop_interrupted_dump(const DumpFile& dump, const char* path, uint32_t flash_size) {
    progress_end();
    const char* left = dump.in_place()         ? "holds only the bytes written"
                       : dump.target_existed() ? "is unchanged"
                                               : "was not created";
    end_interrupted("interrupted: the dump stopped after %u of %u bytes; %s %s",
                    dump.bytes_written(), flash_size, path, left);
}

void stop_interrupted_verify(uint32_t compared, uint32_t total) {
    progress_end();
    end_interrupted("interrupted: the verify stopped after %u of %u bytes; nothing was changed",
                    compared, total);
}

void stop_interrupted_before_erase() {
    end_interrupted("interrupted: before the erase; the flash is unchanged");
}

void stop_interrupted_erase() {
    progress_end();
    end_interrupted(
        "interrupted: the erase was not waited for; the flash may be partly erased "
        "and must be programmed again");
}

void stop_interrupted_programming(uint32_t programmed, uint32_t total) {
    progress_end();
    end_interrupted(
        "interrupted: programming stopped after %u of %u bytes; the flash holds part "
        "of the image and must be programmed again",
        programmed, total);
}
