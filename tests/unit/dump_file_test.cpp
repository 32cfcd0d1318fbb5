// The dump's output file: the file it replaces stays whole until the new one is complete, and
// what cannot be replaced is written in place.
#include "flash/dump_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string OLD_BYTES = "old backup, the whole of it";
const std::string NEW_BYTES = "the new dump";

class DumpFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zarvik-dump-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override { fs::remove_all(directory); }

    std::string path(const std::string& name) const { return directory + "/" + name; }
    static std::string contents(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void put(const std::string& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary) << bytes;
    }
    static int write(DumpFile& dump, const std::string& bytes) {
        return dump.write(reinterpret_cast<const uint8_t*>(bytes.data()),
                          static_cast<uint32_t>(bytes.size()));
    }
    // The names in the directory: no temporary file may be left behind.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    std::string directory;
};

struct TargetCase {
    const char* name;
    bool target_exists;
    bool through_link;  // -r names a symbolic link to the target
    bool completes;     // committed, or dropped as a failed or interrupted dump is
};

class DumpFileReplaceTest : public DumpFileTest,
                            public ::testing::WithParamInterface<TargetCase> {};

TEST_P(DumpFileReplaceTest, TargetChangesOnlyWhenTheDumpIsWhole) {
    const TargetCase& c = GetParam();
    if (c.target_exists) put(path("dump.bin"), OLD_BYTES);
    if (c.through_link) {
        ASSERT_EQ(symlink("dump.bin", path("link.bin").c_str()), 0);
    }
    const std::string named = path(c.through_link ? "link.bin" : "dump.bin");
    const mode_t old_umask = umask(027);

    DumpFile dump;
    ASSERT_EQ(dump.open(named.c_str()), 0);
    umask(old_umask);
    ASSERT_EQ(write(dump, NEW_BYTES), 0);
    EXPECT_EQ(dump.bytes_written(), NEW_BYTES.size());
    // Until the end the target holds what it held.
    EXPECT_EQ(fs::exists(path("dump.bin")), c.target_exists);
    if (c.target_exists) {
        EXPECT_EQ(contents(path("dump.bin")), OLD_BYTES);
    }
    if (c.completes) {
        ASSERT_EQ(dump.commit(), 0);
    } else {
        dump.discard();
    }

    std::vector<std::string> expected_names;
    if (c.completes || c.target_exists) expected_names.push_back("dump.bin");
    if (c.through_link) expected_names.push_back("link.bin");
    EXPECT_EQ(names(), expected_names);
    if (c.completes) {
        EXPECT_EQ(contents(path("dump.bin")), NEW_BYTES);
        struct stat status;
        ASSERT_EQ(stat(path("dump.bin").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0640u) << "0666 less the umask of the open";
    } else if (c.target_exists) {
        EXPECT_EQ(contents(path("dump.bin")), OLD_BYTES);
    }
    if (c.through_link) {
        EXPECT_TRUE(fs::is_symlink(path("link.bin")));
    }
}

const TargetCase TARGET_CASES[] = {
    {"NewFile", false, false, true},
    {"ReplacesAFile", true, false, true},
    {"ReplacesTheTargetOfALink", true, true, true},
    {"CreatesTheTargetOfADanglingLink", false, true, true},
    {"DroppedNewFile", false, false, false},
    {"DroppedKeepsTheFile", true, false, false},
    {"DroppedKeepsTheTargetOfALink", true, true, false},
};

INSTANTIATE_TEST_SUITE_P(Target, DumpFileReplaceTest, ::testing::ValuesIn(TARGET_CASES),
                         [](const ::testing::TestParamInfo<TargetCase>& info) {
                             return std::string(info.param.name);
                         });

// A FIFO has no content to keep and nothing to rename over: it is written in place.
TEST_F(DumpFileTest, FifoIsWrittenInPlace) {
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    // The reader is opened first so that opening the FIFO for writing does not block.
    std::string received;
    {
        int read_end = open(path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(read_end, 0);
        DumpFile dump;
        ASSERT_EQ(dump.open(path("pipe").c_str()), 0);
        EXPECT_TRUE(dump.in_place());
        ASSERT_EQ(write(dump, NEW_BYTES), 0);
        ASSERT_EQ(dump.commit(), 0);
        char buffer[64];
        ssize_t size = read(read_end, buffer, sizeof buffer);
        ASSERT_GT(size, 0);
        received.assign(buffer, static_cast<size_t>(size));
        close(read_end);
    }
    EXPECT_EQ(received, NEW_BYTES);
    EXPECT_EQ(names(), std::vector<std::string>{"pipe"});
}

// /dev/stdout and /dev/fd/N name a file that is open already: it is written in place, whatever
// it is, and keeps its name, its other bytes' place and its descriptor.
TEST_F(DumpFileTest, OpenDescriptorIsWrittenInPlace) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    put(path("out.bin"), OLD_BYTES);
    int file = open(path("out.bin").c_str(), O_WRONLY);
    ASSERT_GE(file, 0);
    struct stat before;
    ASSERT_EQ(fstat(file, &before), 0);
    for (int descriptor : {ends[1], file}) {
        SCOPED_TRACE(descriptor == file ? "a regular file" : "a pipe");
        const std::string named = "/dev/fd/" + std::to_string(descriptor);
        DumpFile dump;
        ASSERT_EQ(dump.open(named.c_str()), 0);
        EXPECT_TRUE(dump.in_place());
        ASSERT_EQ(write(dump, NEW_BYTES), 0);
        ASSERT_EQ(dump.commit(), 0);
    }
    char buffer[64];
    ssize_t size = read(ends[0], buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(size, 0))), NEW_BYTES);
    struct stat after;
    ASSERT_EQ(stat(path("out.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(contents(path("out.bin")), NEW_BYTES);
    EXPECT_EQ(names(), std::vector<std::string>{"out.bin"});
    close(file);
    close(ends[0]);
    close(ends[1]);
}

TEST_F(DumpFileTest, DirectoryThatCannotTakeTheFileFailsTheOpen) {
    DumpFile dump;
    EXPECT_EQ(dump.open(path("no-such-folder/dump.bin").c_str()), -1);
    EXPECT_EQ(dump.open(directory.c_str()), -1);  // a directory is no dump file
    EXPECT_TRUE(names().empty());
}

TEST_F(DumpFileTest, LinksInACircleFailTheOpen) {
    ASSERT_EQ(symlink("b", path("a").c_str()), 0);
    ASSERT_EQ(symlink("a", path("b").c_str()), 0);
    DumpFile dump;
    EXPECT_EQ(dump.open(path("a").c_str()), -1);
    EXPECT_EQ(errno, ELOOP);
}

// A dump dropped without a word (a run ended early) still leaves no temporary file.
TEST_F(DumpFileTest, ADumpFileGoneOutOfScopeLeavesNothing) {
    {
        DumpFile dump;
        ASSERT_EQ(dump.open(path("dump.bin").c_str()), 0);
        ASSERT_EQ(write(dump, NEW_BYTES), 0);
    }
    EXPECT_TRUE(names().empty());
}

// A full disk may show at a write or only when the buffered bytes go out at the commit: either
// way the dump says why, so that the run can tell a file it could not write from a flash it
// could not read.
TEST_F(DumpFileTest, AFileThatCannotBeWrittenSaysWhy) {
    DumpFile full;
    ASSERT_EQ(full.open("/dev/full"), 0);
    ASSERT_EQ(write(full, NEW_BYTES), 0);  // buffered
    EXPECT_EQ(full.commit(), -1);
    EXPECT_EQ(full.write_error(), ENOSPC);

    DumpFile fine;
    ASSERT_EQ(fine.open(path("dump.bin").c_str()), 0);
    ASSERT_EQ(write(fine, NEW_BYTES), 0);
    ASSERT_EQ(fine.commit(), 0);
    EXPECT_EQ(fine.write_error(), 0);
}

}  // namespace
