// The progress display appears on standard error only when that is a terminal.
#include "flash/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "link/clock.h"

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

// Clock readings pass 2^31 ns two seconds after boot: on the 32-bit build a long holds no
// more, so every reading must be taken and subtracted in 64 bits.
TEST(ClockTest, ReadingsPastTwoToThe31NanosecondsKeepTheirValue) {
    EXPECT_EQ(timespec_nanoseconds(timespec{3, 5}), 3000000005LL);
    EXPECT_EQ(timespec_nanoseconds(timespec{4000000, 999999999}), 4000000999999999LL);
    int64_t before = monotonic_nanoseconds();
    EXPECT_GE(monotonic_nanoseconds(), before);
}

TEST(ProgressTest, RateAndTimeLeftFromReadingsPastTwoToThe31) {
    struct Case {
        int64_t started, now;
        uint32_t done;
        double kib_per_second, seconds_left;
    };
    constexpr int64_t SECOND = NANOSECONDS_PER_SECOND;
    const Case cases[] = {
        {(int64_t{1} << 31) - SECOND, (int64_t{1} << 31) + SECOND, 1048576, 512.0, 6.0},
        {4000000 * SECOND, 4000000 * SECOND + SECOND / 2, 1048576, 2048.0, 1.5},
        {4000000 * SECOND, 4000000 * SECOND, 0, 0.0, 0.0},  // nothing yet: no rate
        {5 * SECOND, 9 * SECOND, 4194304, 1024.0, 0.0},     // done
    };
    for (const Case& c : cases) {
        ProgressFigures figures = progress_figures(c.started, c.now, c.done, 4194304);
        EXPECT_DOUBLE_EQ(figures.kib_per_second, c.kib_per_second) << c.started;
        EXPECT_DOUBLE_EQ(figures.seconds_left, c.seconds_left) << c.started;
    }
}

}  // namespace
