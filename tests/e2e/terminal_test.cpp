// The terminal a person watches: the tool's lines and its progress bar share one screen, and
// the bar must never garble a line. A small terminal model renders what a pseudo-terminal
// received; standard output on a pipe beside it must carry exactly the bytes it always did.
#include <algorithm>
#include <cctype>

#include "e2e_fixture.h"

namespace {

constexpr size_t WATCHED_IMAGE_SIZE = 300 * 1024;
constexpr uint64_t WORDS_BEFORE_SILENCE = 50000;  // over half a second of dumping

// Renders bytes as a terminal does, on a screen without bottom or right edge: printable
// characters, carriage return, line feed, backspace, erase to the end of the line (ESC [ K) and
// cursor up (ESC [ n A). Other escape sequences are kept aside for the test to see.
class Screen {
  public:
    explicit Screen(const std::string& bytes) {
        for (size_t at = 0; at < bytes.size(); ++at) at = take(bytes, at);
    }

    // The lines that show text, trailing blanks cut.
    std::vector<std::string> text_lines() const {
        std::vector<std::string> lines;
        for (std::string row : rows_) {
            row.erase(row.find_last_not_of(' ') + 1);
            if (!row.empty()) lines.push_back(row);
        }
        return lines;
    }

    const std::vector<std::string>& unknown_sequences() const { return unknown_; }

  private:
    // Takes the character at `at` (or the escape sequence starting there); returns the index of
    // the last byte taken.
    size_t take(const std::string& bytes, size_t at) {
        const char c = bytes[at];
        if (c == '\33') return take_escape(bytes, at);
        if (c == '\r') {
            column_ = 0;
        } else if (c == '\n') {
            if (++row_ == rows_.size()) rows_.emplace_back();
        } else if (c == '\b') {
            if (column_ > 0) --column_;
        } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
            std::string& row = rows_[row_];
            if (row.size() <= column_) row.resize(column_ + 1, ' ');
            row[column_++] = c;
        } else {
            unknown_.push_back(std::string(1, c));
        }
        return at;
    }

    size_t take_escape(const std::string& bytes, size_t at) {
        size_t end = at + 1;
        if (end < bytes.size() && bytes[end] == '[') {
            ++end;
            while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end]))) {
                ++end;
            }
        }
        if (end >= bytes.size()) {
            unknown_.push_back(bytes.substr(at));
            return bytes.size() - 1;
        }
        const std::string sequence = bytes.substr(at, end + 1 - at);
        const std::string count = sequence.substr(2, sequence.size() - 3);
        if (sequence == "\33[K" || sequence == "\33[0K") {
            if (rows_[row_].size() > column_) rows_[row_].resize(column_);
        } else if (sequence.starts_with("\33[") && sequence.back() == 'A') {
            const size_t up = count.empty() ? 1 : std::stoul(count);
            row_ = up > row_ ? 0 : row_ - up;
        } else {
            unknown_.push_back(sequence);
        }
        return end;
    }

    std::vector<std::string> rows_{""};
    size_t row_ = 0;
    size_t column_ = 0;
    std::vector<std::string> unknown_;
};

// What a terminal with the usual line settings receives for these bytes.
std::string as_terminal_receives(const std::string& text) {
    std::string sent;
    for (char c : text) sent += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return sent;
}

struct TerminalCase {
    const char* name;
    bool programs;  // -w an image, else -r
    std::function<void(VirtualDevice&)> arrange;
    int status;
    // Standard output after the settings report; {image} is the image's path.
    std::string out;
    std::vector<std::string> notes;      // the lines on standard error
    std::vector<std::string> bar_texts;  // what the bar must have shown on the way
};
void PrintTo(const TerminalCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

const TerminalCase TERMINAL_CASES[] = {
    // The flash stays busy for two status checks after the erase: two status lines while the
    // erase's bar shows, then the programming bar over the image's size. The network's latency
    // keeps the programming long enough for the bar to be drawn.
    {.name = "ProgrammingAfterAnEraseWait",
     .programs = true,
     .arrange =
         [](VirtualDevice& device) {
             device.device.set_timing({.erase_busy_reads = 2});
             device.server->set_network({.latency_us = 50});
         },
     .status = 0,
     .out = "File open successed!\nread status register0  3\nread status register0  3\n"
            "{pages}file read over!!\nwrite flash successed.\n",
     .notes = {},
     .bar_texts = {"erasing the whole flash", "programming ", " / 307200 bytes"}},
    // The device falls silent while the bar shows: three attempts at the word, each
    // ending in a write without reply.
    {.name = "DumpThatFails",
     .programs = false,
     .arrange =
         [](VirtualDevice& device) {
             device.device.set_faults(
                 {.silent_after = REPORT_REQUESTS + 3 * WORDS_BEFORE_SILENCE + 1});
         },
     .status = 1,
     .out = "File Open successed!\nread wait ...\n" + RECEIVE_FAILED + RECEIVE_FAILED +
            RECEIVE_FAILED + "read flash failed!\n",
     .notes = {"read at 0x030d40 failed (Connection timed out); attempt 2 of 3",
               "read at 0x030d40 failed (Connection timed out); attempt 3 of 3"},
     .bar_texts = {"reading flash ", " / 4194304 bytes"}},
};

bool is_slow(const TerminalCase& the_case) {
    return the_case.programs;
}

std::vector<TerminalCase> cases_that_are(bool slow) {
    std::vector<TerminalCase> cases;
    for (const TerminalCase& the_case : TERMINAL_CASES) {
        if (is_slow(the_case) == slow) cases.push_back(the_case);
    }
    return cases;
}

using TerminalParam = std::tuple<Build, TerminalCase, Terminal>;

std::string terminal_case_name(const ::testing::TestParamInfo<TerminalParam>& info) {
    const char* wiring =
        std::get<Terminal>(info.param) == Terminal::stderr_only ? "StderrOnly" : "BothOnIt";
    return std::string(std::get<TerminalCase>(info.param).name) + "_" + wiring + "_" +
           std::get<Build>(info.param).name;
}

class TerminalTest : public ZarvikTest<TerminalParam> {
  protected:
    const TerminalCase& the_case() const { return std::get<TerminalCase>(GetParam()); }
    Terminal wiring() const { return std::get<Terminal>(GetParam()); }
};

TEST_P(TerminalTest, LinesStayIntactBesideTheBar) {
    const std::filesystem::path image_path = scratch / "image.bin";
    const std::filesystem::path dump_path = scratch / "dump.bin";
    write_file(image_path, random_bytes(WATCHED_IMAGE_SIZE, 41));
    device.device.write_flash(0, random_bytes(FLASH_SIZE, 42));
    the_case().arrange(device);
    std::string expected_out = device.greeting_and_report() + the_case().out;
    const size_t pages_at = expected_out.find("{pages}");
    if (pages_at != std::string::npos) {
        expected_out.replace(pages_at, 7, page_lines(WATCHED_IMAGE_SIZE, image_path.string()));
    }
    const std::vector<std::string> options = {
        the_case().programs ? "-w" : "-r",
        the_case().programs ? image_path.string() : dump_path.string()};

    ToolRun result = run_binary_on_terminal(tool(), at_device(options), 120s, wiring());

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, the_case().status);
    for (const std::string& text : the_case().bar_texts) {
        EXPECT_NE(result.terminal.find(text), std::string::npos) << "the bar never showed " << text;
    }
    const Screen screen(result.terminal);
    EXPECT_EQ(screen.unknown_sequences(), std::vector<std::string>{});
    if (wiring() == Terminal::stderr_only) {
        EXPECT_EQ(result.out, expected_out);
        // The bar is gone at the end; the notes stand on lines of their own.
        EXPECT_EQ(screen.text_lines(), the_case().notes);
        return;
    }
    // Each line as standard output alone would draw it, in order, no bar text glued to any;
    // between them nothing but the notes.
    std::vector<std::string> lines = screen.text_lines();
    for (const std::string& note : the_case().notes) {
        auto at = std::find(lines.begin(), lines.end(), note);
        EXPECT_NE(at, lines.end()) << "the note is not on a line of its own: " << note;
        if (at != lines.end()) lines.erase(at);
    }
    EXPECT_EQ(lines, Screen(as_terminal_receives(expected_out)).text_lines());
}

INSTANTIATE_TEST_SUITE_P(Fast, TerminalTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(cases_that_are(false)),
                                            ::testing::Values(Terminal::stderr_only,
                                                              Terminal::stdout_and_stderr)),
                         terminal_case_name);
INSTANTIATE_TEST_SUITE_P(
    Slow, TerminalTest,
    ::testing::Combine(::testing::ValuesIn(all_builds()), ::testing::ValuesIn(cases_that_are(true)),
                       ::testing::Values(Terminal::stderr_only, Terminal::stdout_and_stderr)),
    terminal_case_name);

}  // namespace
