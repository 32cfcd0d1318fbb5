/*
 * Checks parsed options for combinations a run would not carry out as asked, and tells whether two
 * paths name one file. check_option_conflicts runs the extension checks first (the device address,
 * no -v, and tuning only with flash work), then refuses a dump that would land on the image.
 * same_file compares device and inode when both paths exist; when neither exists,
 * same_directory_entry compares the last names and the identity of their directories. Each refusal
 * prints one line on standard error and returns -1.
 */
#include "cli/option_conflicts.h"

#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The file's directory ("." for a bare name) and its last name.
struct PathParts {
    char directory[PATH_MAX];
    const char* name;
};

// Example: "a/b/c" splits into "a/b" and "c", "/x" into "/" and "x", and a bare "x" into "." and
// "x". Returns -1 only when the directory part does not fit in PATH_MAX.
int split_path(const char* path, PathParts* parts) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        strcpy(parts->directory, ".");
        parts->name = path;
        return 0;
    }
    int length = slash == path ? 1 : static_cast<int>(slash - path);
    if (length >= PATH_MAX) return -1;
    snprintf(parts->directory, sizeof parts->directory, "%.*s", length, path);
    parts->name = slash + 1;
    return 0;
}

bool same_directory_entry(const char* first, const char* second) {
    PathParts a, b;
    struct stat a_status, b_status;
    // Comparing the directories by device and inode lets "./x" and "x" match, since both split
    // into "." and "x".
    return split_path(first, &a) == 0 && split_path(second, &b) == 0 &&
           strcmp(a.name, b.name) == 0 && stat(a.directory, &a_status) == 0 &&
           stat(b.directory, &b_status) == 0 && a_status.st_dev == b_status.st_dev &&
           a_status.st_ino == b_status.st_ino;
}

// The first extension option that asks for flash work, as written on the command line.
const char* flash_extension(const RunOptions& options) {
    // The order decides which option a refusal names when several are given.
    if (options.verify_file != nullptr) return "--verify";
    if (options.pipeline != nullptr) return "--pipeline";
    if (options.tries != nullptr) return "--tries";
    return nullptr;
}

const char* flash_work_tuning(const RunOptions& options) {
    // --verify is flash work in itself, so it is not a tuning option that needs other work.
    if (options.pipeline != nullptr) return "--pipeline";
    if (options.tries != nullptr) return "--tries";
    return nullptr;
}

int refuse(const char* format, const char* option) {
    fputs("zarvik: ", stderr);
    fprintf(stderr, format, option);
    fputc('\n', stderr);
    return -1;
}

int check_extension_conflicts(const RunOptions& options) {
    const char* extension = flash_extension(options);
    if (extension == nullptr) return 0;
    if (options.server_ip == nullptr || options.server_port == nullptr) {
        return refuse("%s needs the device: give -i and -p", extension);
    }
    if (options.firmware_version) {
        return refuse("%s with -v: the version line ends the run before any flash work", extension);
    }
    const char* tuning = flash_work_tuning(options);
    bool flash_work = options.dump_file != nullptr || options.image_file != nullptr ||
                      options.verify_file != nullptr;
    // Example: --tries 5 with -w passes, but --tries 5 alone is refused.
    if (tuning != nullptr && !flash_work) {
        return refuse("%s without -r, -w or --verify: the run has no flash work for it", tuning);
    }
    return 0;
}

}  // namespace

bool same_file(const char* first, const char* second) {
    struct stat a, b;
    bool a_exists = stat(first, &a) == 0;
    // Each errno is saved right after its stat, because the next call may change it.
    int a_error = errno;
    bool b_exists = stat(second, &b) == 0;
    int b_error = errno;
    if (a_exists && b_exists) return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    // Only when both paths are missing for lack of an entry are the names compared; one existing
    // and one missing never match.
    if (a_exists || b_exists || a_error != ENOENT || b_error != ENOENT) return false;
    return same_directory_entry(first, second);
}

bool verifies_the_dump(const RunOptions& options) {
    // -v ends the run before any dump, so with it the verify file is not the dump.
    return options.dump_file != nullptr && options.verify_file != nullptr &&
           !options.firmware_version && same_file(options.dump_file, options.verify_file);
}

int check_option_conflicts(const RunOptions& options) {
    if (check_extension_conflicts(options) != 0) return -1;
    // Only a run that dumps and then programs meets this: -v or a missing address skip both.
    bool dumps_then_programs = !options.firmware_version && options.server_ip != nullptr &&
                               options.server_port != nullptr && options.dump_file != nullptr &&
                               options.image_file != nullptr;
    // Example: "-r ./fw.bin -w fw.bin" is refused here even before either file exists.
    if (dumps_then_programs && same_file(options.dump_file, options.image_file)) {
        return refuse(
            "-r and -w name the same file, %s: the dump would overwrite the image "
            "before it is programmed",
            options.image_file);
    }
    return 0;
}
