// The progress display appears on standard error only when that is a terminal.
#include "flash/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// Points standard error at `fd` for the life of the object.
class StandardErrorTo {
  public:
    explicit StandardErrorTo(int fd) : saved_(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
    ~StandardErrorTo() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

  private:
    int saved_;
};

std::string read_available(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string text;
    char buffer[512];
    ssize_t size;
    while ((size = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size);
    return text;
}

// A dump a quarter done, past the display's update interval, then finished.
void show_a_dump() {
    progress_begin("reading flash", 4194304);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    progress_update(1048576);
    progress_note("erasing");
    progress_end();
}

TEST(ProgressTest, ShownOnATerminalAndClearedAtTheEnd) {
    int terminal, device_side;
    ASSERT_EQ(openpty(&terminal, &device_side, nullptr, nullptr, nullptr), 0);
    {
        StandardErrorTo to_terminal(device_side);
        show_a_dump();
    }
    std::string shown = read_available(terminal);
    EXPECT_NE(shown.find("reading flash 1048576 / 4194304 bytes"), std::string::npos) << shown;
    EXPECT_NE(shown.find("erasing"), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\33[K") << "the line is cleared at the end";
    close(terminal);
    close(device_side);
}

TEST(ProgressTest, NothingWhenStandardErrorIsNoTerminal) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    {
        StandardErrorTo to_pipe(pipe_ends[1]);
        show_a_dump();
    }
    close(pipe_ends[1]);
    EXPECT_EQ(read_available(pipe_ends[0]), "");
    close(pipe_ends[0]);
}

}  // namespace
