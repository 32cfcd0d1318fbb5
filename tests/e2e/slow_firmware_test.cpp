// Erase-and-program runs, and the full round trip with the tool's real pauses (the 13-second
// erase).
#include <algorithm>
#include <regex>

#include "e2e_fixture.h"

namespace {

// Hang guards, generous for a machine shared with other builds.
constexpr auto PROGRAM_LIMIT = 600s;
constexpr auto DUMP_LIMIT = 900s;

class SlowFirmwareTest : public ZarvikTest<Build> {
  protected:
    // A flash of zeros: programming alone cannot set a bit, so only an erase makes it match.
    void SetUp() override {
        ZarvikTest<Build>::SetUp();
        device.device.fill_flash(0x00);
    }

    std::string program_start() const {
        return device.greeting_and_report() + "File open successed!\n";
    }
};

// Programmed, then dumped in a second run that first moves the device to a new address: a whole
// dump costs minutes, so this one also shows that the dump follows the device.
TEST_P(SlowFirmwareTest, FullFlashRoundTrip) {
    const std::vector<uint8_t> image = random_bytes(FLASH_SIZE, 1234);
    const std::filesystem::path image_path = scratch / "image.bin";
    const std::filesystem::path dump_path = scratch / "dump.bin";
    write_file(image_path, image);
    // One erase round trip with the real pause after the erase command, as on the device.
    tool_time = ToolTime::real;

    ToolRun programmed = run(at_device({"-w", image_path.string()}), PROGRAM_LIMIT);

    std::string expected = program_start();
    for (unsigned page = 1; page <= FLASH_SIZE / PAGE_SIZE; ++page) {
        expected += progress_line(page, PAGE_SIZE, image_path.string());
    }
    // The loop ends at the flash's end, before the file says it is over.
    EXPECT_EQ(programmed.out, expected + "write flash successed.\n");
    EXPECT_EQ(programmed.err, "");
    EXPECT_EQ(programmed.status, 0);
    ASSERT_TRUE(device.device.flash() == image) << "the flash differs from the image";
    EXPECT_TRUE(device.device.refusals().empty());

    device.device.set_request_log(true);
    const std::string new_port = std::to_string(free_port("127.0.0.2"));
    const devsim::Endpoint new_address{{127, 0, 0, 2}, static_cast<uint16_t>(std::stoi(new_port))};

    ToolRun dumped =
        run(at_device({"-r", dump_path.string(), "-I", "127.0.0.2", "-P", new_port}), DUMP_LIMIT);

    EXPECT_EQ(dumped.out, device.greeting_and_report() + "new ip: 127.0.0.2\nnew port:" + new_port +
                              "\nFile Open successed!\nread wait ...\nread flash successed.\n");
    EXPECT_EQ(dumped.err, "");
    // Tells a reply the device never sent from one the tool did not take in time.
    EXPECT_EQ(dumped.status, 0) << device.device.counters().requests << " requests, "
                                << device.device.counters().replies << " replies";
    EXPECT_EQ(device.device.eeprom_endpoint(), new_address);
    EXPECT_TRUE(read_file(dump_path) == image) << "the dump differs from the image";
    // The log keeps its first million entries: the first third of the dump.
    const auto log = device.device.request_log();
    auto first_read = std::find_if(log.begin(), log.end(), is_read_data_command);
    ASSERT_NE(first_read, log.end());
    EXPECT_TRUE(std::all_of(first_read, log.end(), [&](const devsim::LogEntry& entry) {
        return entry.arrived_at == new_address;
    })) << "a dump request went to the old address";
}

// Two pages, the second one short: what follows the image stays erased.
TEST_P(SlowFirmwareTest, ShortImage) {
    const std::vector<uint8_t> image = random_bytes(300, 99);
    const std::filesystem::path image_path = scratch / "image.bin";
    write_file(image_path, image);

    ToolRun result = run(at_device({"-w", image_path.string()}), PROGRAM_LIMIT);

    EXPECT_EQ(result.out, program_start() + progress_line(1, 256, image_path.string()) +
                              progress_line(2, 44, image_path.string()) +
                              "file read over!!\nwrite flash successed.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    std::vector<uint8_t> expected_flash(FLASH_SIZE, 0xFF);
    std::copy(image.begin(), image.end(), expected_flash.begin());
    EXPECT_TRUE(device.device.flash() == expected_flash) << "the flash is not the image then 0xFF";
    EXPECT_EQ(device.device.counters().pages_programmed, 2u);
    EXPECT_TRUE(device.device.refusals().empty());
}

TEST_P(SlowFirmwareTest, DeviceSilentInTheMiddleOfProgrammingFailsIt) {
    const std::filesystem::path image_path = scratch / "image.bin";
    write_file(image_path, random_bytes(FLASH_SIZE, 5));
    devsim::Faults faults;
    faults.silent_after = 2000;  // some fifty pages in
    device.device.set_faults(faults);

    ToolRun result = run(at_device({"-w", image_path.string()}), 60s);

    EXPECT_TRUE(result.out.starts_with(program_start())) << result.out;
    EXPECT_TRUE(result.out.ends_with("WRReg64: recvfrom is fail!\nwrite flash failed!\n"))
        << result.out;
    // The page is tried three times: a line on standard error before each retry.
    EXPECT_TRUE(std::regex_match(result.err,
                                 std::regex("page program at 0x[0-9a-f]{6} failed \\(Connection "
                                            "timed out\\); attempt 2 of 3\n"
                                            "page program at 0x[0-9a-f]{6} failed \\(Connection "
                                            "timed out\\); attempt 3 of 3\n")))
        << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_LT(device.device.counters().pages_programmed, 100u);
}

INSTANTIATE_TEST_SUITE_P(Builds, SlowFirmwareTest, ::testing::ValuesIn(all_builds()), build_name);

}  // namespace
