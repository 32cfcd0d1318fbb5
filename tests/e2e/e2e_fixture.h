// One parametrised fixture for both builds of the tool, each run against a virtual device that
// lives in the test process, so a test can break the device and inspect it after the run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "devsim/device.h"
#include "devsim/server.h"
#include "support/expected_texts.h"
#include "tool_runner.h"

using namespace std::chrono_literals;

struct Build {
    const char* name;       // "x86_64" or "x86_32", also the test name suffix
    const char* path;       // empty when the binary was not built
    const char* time_warp;  // the virtual device's clock for this build (devsim/time_warp.c)
};

// How the tool's own waits pass in a run. The virtual device answers at once and counts its
// busy times in status reads: what takes seconds is the tool's waiting, which the device
// contract sets and the shipped binary really does. Preloaded into the run, the virtual
// device's clock shortens it where the waiting is not the subject.
enum class ToolTime {
    real,          // every pause and time-out as long as the device contract says
    short_pauses,  // pauses a 13th as long: the erase's 13 seconds take one (the default)
    short_waits,   // pauses and the time-outs of missing replies a 10th as long: a silent device
};

inline void PrintTo(const Build& build, std::ostream* out) {
    *out << build.name;
}

// The 64-bit and the 32-bit binary.
std::vector<Build> all_builds();
// The build's binary, with its waits as `time` says.
Program tool_program(const Build& build, ToolTime time);

// A device model with its UDP server on 127.0.0.1.
struct VirtualDevice {
    // port 0: an ephemeral port. A fixed port that another test holds is waited for.
    explicit VirtualDevice(uint16_t port = 0);

    // The port it listened at when it started: a run may move it elsewhere.
    uint16_t port() const { return first_port; }
    // "-i 127.0.0.1 -p PORT"
    std::vector<std::string> address_options() const;
    // What a run against this device prints up to its settings report, default settings.
    std::string greeting_and_report() const;

    devsim::Device device;
    std::unique_ptr<devsim::Server> server;
    uint16_t first_port;
};

// Figures and texts that many cases share.
inline constexpr size_t FLASH_SIZE = devsim::FLASH_SIZE;
inline constexpr uint64_t REPORT_REQUESTS = 31;  // the greeting and the settings report
inline constexpr auto WHOLE_FLASH_LIMIT = 900s;  // a hang guard for a loaded machine
inline constexpr unsigned PAGE_SIZE = devsim::FLASH_PAGE_SIZE;
inline constexpr uint64_t DUMP_REQUESTS = FLASH_SIZE / 4 * 3;  // 3 exchanges a word
inline const std::string RECEIVE_FAILED = "WRReg64: recvfrom is fail!\n";

// The process state letter from /proc: 'T' once a stop has taken hold.
char process_state(pid_t pid);

// `count` bytes that do not repeat in any short period.
std::vector<uint8_t> random_bytes(size_t count, uint32_t seed);
std::vector<uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// A request of the flash dump: the read-data command written to the SPI engine.
bool is_read_data_command(const devsim::LogEntry& entry);

// A UDP port nobody listens at on this address right now.
uint16_t free_port(const char* ip);

// The first stdout line of a page in the programming loop: it overwrites the previous line.
std::string progress_line(unsigned page, unsigned size, const std::string& image_path);
// The progress lines of the pages from `first_page` (counted from 1) to `last_page` of an image
// of `image_size` bytes; last_page 0: to the image's end (or the flash's).
std::string page_lines(size_t image_size, const std::string& image_path, unsigned first_page = 1,
                       unsigned last_page = 0);

// The flash after an erase and a program of `image`: the image, then erased bytes.
std::vector<uint8_t> erased_then(const std::vector<uint8_t>& image);
// Offset of the first byte where two byte strings differ, for a readable failure.
size_t first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// The lines of a text, each without its line end; a last line without one counts too.
std::vector<std::string> lines_of(const std::string& text);
// A line printed on standard error before a unit of flash work is tried again, e.g.
// "read at 0x000190 failed (Connection timed out); attempt 2 of 3".
bool is_retry_line(const std::string& line);

// Standard output without the lines a lost datagram adds on its own: a register write without
// reply ("WRReg64: recvfrom is fail!") and a status check after the erase that got none.
std::string without_loss_lines(const std::string& out);
size_t count_retry_lines(const std::string& err);
// The line a verify prints when the flash holds the file's `size` bytes.
std::string verify_matches_line(const std::filesystem::path& file, size_t size);

// The device's refusals, one line of text: kind and detail of each.
std::string refusal_kinds(const std::vector<devsim::Refusal>& refusals);

// A figure for the run's report: a property of the test (XML output) and a line in its log.
void record_figure(const std::string& key, double value);
// The same for what the device refused: how many, and what.
void record_refusals(const devsim::Device& device);

// Polls `condition` every 100 us until it holds; false when asked to stop first or after `limit`.
bool wait_until(std::stop_token stop, const std::function<bool()>& condition,
                std::chrono::seconds limit = 900s);

template <class Param>
class ZarvikTest : public ::testing::TestWithParam<Param> {
  protected:
    void SetUp() override {
        ASSERT_NE(std::string(build().path), "")
            << "zarvik32 was not built: apt-get install g++-multilib";
        scratch = std::filesystem::temp_directory_path() /
                  ("zarvik-e2e-" + std::to_string(getpid()) + "-" + build().name);
        std::filesystem::create_directories(scratch);
    }
    void TearDown() override { std::filesystem::remove_all(scratch); }

    const Build& build() const {
        if constexpr (std::is_same_v<Param, Build>) {
            return this->GetParam();
        } else {
            return std::get<Build>(this->GetParam());
        }
    }

    // The binary under test, with its waits as `tool_time` says.
    Program tool() const { return tool_program(build(), tool_time); }

    // Runs the binary under test; a run past its limit is killed and fails the test.
    ToolRun run(const std::vector<std::string>& arguments, std::chrono::seconds limit = 20s) {
        ToolRun result = run_binary(tool(), arguments, limit);
        EXPECT_FALSE(result.timed_out) << "killed after " << limit.count() << " s";
        return result;
    }

    // The same, with `while_running` called with the child's process id as it runs.
    ToolRun run_watched(const std::vector<std::string>& arguments, std::chrono::seconds limit,
                        const WhileRunning& while_running) {
        ToolRun result = run_binary_watched(tool(), arguments, limit, while_running);
        EXPECT_FALSE(result.timed_out) << "killed after " << limit.count() << " s";
        return result;
    }

    // The device's address options followed by `more`.
    std::vector<std::string> at_device(std::vector<std::string> more) const {
        std::vector<std::string> arguments = device.address_options();
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }

    VirtualDevice device;
    std::filesystem::path scratch;                // a directory of this test's own
    ToolTime tool_time = ToolTime::short_pauses;  // set before a run whose subject is waiting
};

// Test name suffix: the build's name.
std::string build_name(const ::testing::TestParamInfo<Build>& info);

// For tables of cases: "<case>_<build>".
template <class Case>
std::string case_and_build_name(const ::testing::TestParamInfo<std::tuple<Build, Case>>& info) {
    return std::string(std::get<Case>(info.param).name) + "_" + std::get<Build>(info.param).name;
}
