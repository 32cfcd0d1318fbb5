// The file a dump goes to, written so that a dump that fails or is interrupted never destroys
// the file it was to replace. The bytes go to a new file beside the target (same directory, so
// the rename cannot cross file systems), which is flushed, synced and renamed over the target
// only once the whole dump is in it. A symbolic link is followed: the link stays, its target is
// replaced. A target that exists and is no regular file (a FIFO, a terminal), or that names an
// open descriptor (/dev/stdout, /dev/fd/N), is written in place: there is nothing to rename over,
// or the file is open already. So is a file that may be written in a directory that takes no
// new file, as it always was.
#pragma once

#include <limits.h>

#include <cstdint>
#include <cstdio>

class DumpFile {
  public:
    DumpFile() = default;
    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;
    ~DumpFile() { discard(); }

    // 0, or -1 with errno when no file can be written for `target`.
    int open(const char* target);
    int write(const uint8_t* bytes, uint32_t size);
    // Makes the target hold every byte written; -1 when that failed (the target then is as
    // before, unless written in place).
    int commit();
    // Drops what was written: the target stays as it was (in place: it keeps what it got).
    void discard();

    // Why the file could not be written, flushed, synced, closed or put in place (an errno
    // value, the first such failure's); 0 when nothing failed.
    int write_error() const { return write_error_; }
    bool in_place() const { return in_place_; }
    bool target_existed() const { return target_existed_; }
    uint32_t bytes_written() const { return bytes_written_; }

  private:
    int open_beside_target();
    void note_write_error();

    FILE* file_ = nullptr;
    char target_[PATH_MAX] = "";  // symbolic links followed
    char temporary_[PATH_MAX] = "";
    bool in_place_ = false;
    bool target_existed_ = false;
    uint32_t bytes_written_ = 0;
    int write_error_ = 0;
};
