// Firmware actions that need no erase and no whole dump: the version line, failing dumps.
#include <algorithm>
#include <regex>

#include "e2e_fixture.h"

namespace {

const std::string DUMP_START = "File Open successed!\nread wait ...\n";
const std::string DUMP_FAILED = "read flash failed!\n";

// What is left of `text` after the expected start and end, which must be there.
std::string between(const std::string& text, const std::string& start, const std::string& end) {
    EXPECT_TRUE(text.starts_with(start)) << text;
    EXPECT_TRUE(text.ends_with(end)) << text;
    if (text.size() < start.size() + end.size()) return "";
    return text.substr(start.size(), text.size() - start.size() - end.size());
}

class FirmwareTest : public ZarvikTest<Build> {};

// --- Version line ----------------------------------------------------------------------------

struct VersionCase {
    const char* name;
    bool with_dump_and_image;
};
void PrintTo(const VersionCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

const VersionCase VERSION_CASES[] = {{"Alone", false}, {"WithDumpAndImage", true}};

class VersionTest : public ZarvikTest<std::tuple<Build, VersionCase>> {};

TEST_P(VersionTest, PrintsTheFlashIdAndEndsTheRun) {
    device.device.set_request_log(true);
    const std::filesystem::path dump = scratch / "dump.bin";
    const std::filesystem::path image = scratch / "image.bin";
    write_file(image, std::vector<uint8_t>(300, 0x00));
    std::vector<std::string> options = {"-v"};
    if (std::get<VersionCase>(GetParam()).with_dump_and_image) {
        options = {"-w", image.string(), "-v", "-r", dump.string()};
    }

    ToolRun result = run(at_device(options));

    EXPECT_EQ(result.out, device.greeting_and_report() + "FW Version : 0x4016\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(std::filesystem::exists(dump));
    auto log = device.device.request_log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), is_read_data_command), 0);
    EXPECT_EQ(device.device.counters().chip_erases, 0u);
    EXPECT_EQ(device.device.flash(), std::vector<uint8_t>(FLASH_SIZE, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(VERSION_CASES)),
                         case_and_build_name<VersionCase>);

// --- Dump ------------------------------------------------------------------------------------

TEST_P(FirmwareTest, DumpToAFullDiskFails) {
    ToolRun result = run(at_device({"-r", "/dev/full"}));

    EXPECT_EQ(result.out, device.greeting_and_report() + DUMP_START + DUMP_FAILED);
    // The flash was read well: standard error says what failed.
    EXPECT_EQ(result.err,
              "zarvik: cannot write /dev/full: No space left on device; /dev/full "
              "holds only the bytes written\n");
    EXPECT_EQ(result.status, 1);
}

TEST_P(FirmwareTest, DeviceSilentInTheMiddleOfTheDumpFailsIt) {
    devsim::Faults faults;
    faults.silent_after = 5000;  // some 1500 words into the dump
    device.device.set_faults(faults);
    const std::filesystem::path dump = scratch / "dump.bin";

    ToolRun result = run(at_device({"-r", dump.string()}));

    // Three attempts at the word, each ended by a write without reply (a message) or a
    // read-back without reply (none); one line on standard error before each retry.
    std::string messages =
        between(result.out, device.greeting_and_report() + DUMP_START, DUMP_FAILED);
    EXPECT_TRUE(messages == RECEIVE_FAILED + RECEIVE_FAILED ||
                messages == RECEIVE_FAILED + RECEIVE_FAILED + RECEIVE_FAILED)
        << messages;
    EXPECT_TRUE(std::regex_match(
        result.err, std::regex("read at 0x[0-9a-f]{6} failed \\(Connection timed out\\); "
                               "attempt 2 of 3\n"
                               "read at 0x[0-9a-f]{6} failed \\(Connection timed out\\); "
                               "attempt 3 of 3\n")))
        << result.err;
    EXPECT_EQ(result.status, 1);
    // A dead device costs the three attempts' seconds, never a hang.
    EXPECT_LT(result.elapsed.count(), 6.0);
}

INSTANTIATE_TEST_SUITE_P(Builds, FirmwareTest, ::testing::ValuesIn(all_builds()), build_name);

}  // namespace
