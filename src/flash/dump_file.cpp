#include "flash/dump_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int MOST_LINKS_FOLLOWED = 40;  // as the kernel's own limit
// The base name in a temporary name is cut to this length so the name stays within NAME_MAX.
constexpr int MOST_BASE_NAME_CHARACTERS = 200;
constexpr int TEMPORARY_NAME_TRIES = 100;

// The length of the directory part of `path`, its last '/' included; 0 for a bare name.
size_t directory_length(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<size_t>(slash - path + 1);
}

// Whether the link at `path` lives on /proc, as /proc/self/fd/1 behind /dev/stdout does: a
// descriptor's link, to a file already open; it holds no path to follow (pipe:[123]) or to
// rename over.
bool link_on_proc(const char* path) {
    char directory[PATH_MAX];
    size_t length = directory_length(path);
    snprintf(directory, sizeof directory, "%.*s", static_cast<int>(length), path);
    struct statfs file_system;
    return statfs(length == 0 ? "." : directory, &file_system) == 0 &&
           file_system.f_type == PROC_SUPER_MAGIC;
}

enum class Followed { to_a_name, to_a_descriptor };

// Follows `path` through symbolic links to the name of the file itself (which may not exist
// yet), stopping at a descriptor's link. A relative link is taken from the link's directory.
int follow_links(const char* path, char resolved[PATH_MAX], Followed* followed_to) {
    if (strlen(path) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(resolved, path);
    *followed_to = Followed::to_a_name;
    for (int followed = 0;; ++followed) {
        struct stat status;
        if (lstat(resolved, &status) != 0 || !S_ISLNK(status.st_mode)) return 0;
        if (link_on_proc(resolved)) {
            *followed_to = Followed::to_a_descriptor;
            return 0;
        }
        if (followed == MOST_LINKS_FOLLOWED) {
            errno = ELOOP;
            return -1;
        }
        char link[PATH_MAX];
        ssize_t size = readlink(resolved, link, sizeof link - 1);
        if (size < 0) return -1;
        link[size] = '\0';
        size_t kept = link[0] == '/' ? 0 : directory_length(resolved);
        if (kept + static_cast<size_t>(size) >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(resolved + kept, link, static_cast<size_t>(size) + 1);
    }
}

}  // namespace

int DumpFile::open(const char* target) {
    discard();
    bytes_written_ = 0;
    write_error_ = 0;
    Followed followed;
    if (follow_links(target, target_, &followed) != 0) return -1;
    struct stat status;
    target_existed_ = stat(target_, &status) == 0;
    in_place_ =
        target_existed_ && (!S_ISREG(status.st_mode) || followed == Followed::to_a_descriptor);
    if (in_place_) {
        file_ = fopen(target_, "wb");
        return file_ == nullptr ? -1 : 0;
    }
    if (!target_existed_) return open_beside_target();
    // A file that may not be written to is not replaced either.
    int probe = ::open(target_, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) return -1;
    close(probe);
    if (open_beside_target() == 0) return 0;
    // A file that may be written in a directory that takes no new file: in place, as ever.
    if (errno != EACCES && errno != EPERM) return -1;
    in_place_ = true;
    file_ = fopen(target_, "wb");
    return file_ == nullptr ? -1 : 0;
}

// Creates the new file in the target's directory with the mode a plain create gives (0666
// less the umask), under a hidden name no other file has.
int DumpFile::open_beside_target() {
    size_t directory = directory_length(target_);
    const char* base = target_ + directory;
    for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES; ++attempt) {
        int size = snprintf(temporary_, sizeof temporary_, "%.*s.%.*s.zarvik-%ld-%d",
                            static_cast<int>(directory), target_, MOST_BASE_NAME_CHARACTERS, base,
                            static_cast<long>(getpid()), attempt);
        if (size >= static_cast<int>(sizeof temporary_)) {
            errno = ENAMETOOLONG;
            break;
        }
        int fd = ::open(temporary_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) break;
        file_ = fdopen(fd, "wb");
        if (file_ != nullptr) return 0;
        int error = errno;
        close(fd);
        unlink(temporary_);
        errno = error;
        break;
    }
    temporary_[0] = '\0';
    return -1;
}

int DumpFile::write(const uint8_t* bytes, uint32_t size) {
    if (file_ == nullptr) return -1;
    if (fwrite(bytes, 1, size, file_) != size) {
        note_write_error();
        return -1;
    }
    bytes_written_ += size;
    return 0;
}

// Keeps the first failure's errno: a failed flush's is not to be lost to the close after it.
void DumpFile::note_write_error() {
    if (write_error_ == 0) write_error_ = errno != 0 ? errno : EIO;
}

int DumpFile::commit() {
    if (file_ == nullptr) return -1;
    // A full disk may show only when the last buffered bytes are written, or at the sync.
    bool written = fflush(file_) == 0 && (in_place_ || fsync(fileno(file_)) == 0);
    if (!written) note_write_error();
    bool closed = fclose(file_) == 0;
    if (!closed) note_write_error();
    file_ = nullptr;
    if (in_place_) return written && closed ? 0 : -1;
    if (!written || !closed || rename(temporary_, target_) != 0) {
        note_write_error();
        unlink(temporary_);
        temporary_[0] = '\0';
        return -1;
    }
    temporary_[0] = '\0';
    // The new name itself lasts once the directory is synced too.
    char directory[PATH_MAX];
    size_t length = directory_length(target_);
    snprintf(directory, sizeof directory, "%.*s", static_cast<int>(length), target_);
    int fd = ::open(length == 0 ? "." : directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return 0;
}

void DumpFile::discard() {
    if (file_ != nullptr) fclose(file_);
    file_ = nullptr;
    if (temporary_[0] != '\0') unlink(temporary_);
    temporary_[0] = '\0';
}
