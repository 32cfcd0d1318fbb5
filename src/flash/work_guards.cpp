#include "flash/work_guards.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstring>

#include "flash/dump_file.h"
#include "flash/progress.h"
#include "link/console.h"
#include "link/end_run.h"
#include "link/interrupt.h"

namespace {

// Clears the progress display, prints one line on standard error and ends the run with the
// status of the interrupting signal.
[[noreturn]] __attribute__((format(printf, 1, 2))) void end_interrupted(const char* format, ...) {
    progress_end();
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    console_note("%s", line);
    end_run(interrupted_status());
}

// What the file a dump was to replace holds after a dump that did not end.
const char* what_the_dump_left(const DumpFile& dump) {
    return dump.in_place()         ? "holds only the bytes written"
           : dump.target_existed() ? "is unchanged"
                                   : "was not created";
}

}  // namespace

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
    end_interrupted("interrupted: the dump stopped after %u of %u bytes; %s %s",
                    dump.bytes_written(), flash_size, path, what_the_dump_left(dump));
}

void note_dump_not_written(const DumpFile& dump, const char* path) {
    console_note("zarvik: cannot write %s: %s; %s %s", path, strerror(dump.write_error()), path,
                 what_the_dump_left(dump));
}

void stop_interrupted_verify(uint32_t compared, uint32_t total) {
    end_interrupted("interrupted: the verify stopped after %u of %u bytes; nothing was changed",
                    compared, total);
}

void stop_interrupted_before_erase() {
    end_interrupted("interrupted: before the erase; the flash is unchanged");
}

void stop_interrupted_erase() {
    end_interrupted(
        "interrupted: the erase was not waited for; the flash may be partly erased "
        "and must be programmed again");
}

void stop_interrupted_programming(uint32_t programmed, uint32_t total) {
    end_interrupted(
        "interrupted: programming stopped after %u of %u bytes; the flash holds part "
        "of the image and must be programmed again",
        programmed, total);
}
