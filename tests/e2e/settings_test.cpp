// The settings report and the setting changes, checked in the device's EEPROM.
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace {

// Runs that report and change nothing.
struct ReportOnlyCase {
    const char* name;
    std::vector<std::string> options;
};
void PrintTo(const ReportOnlyCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

// Each run passes options that the tool takes without changing anything: "-S 7" is ignored, and
// "-I" or "-P" given alone leaves the address unchanged, because a new address needs both.
const ReportOnlyCase REPORT_ONLY_CASES[] = {
    {"AddressAndPortAlone", {}},
    {"IgnoredOptionWithValue", {"-S", "7"}},
    {"NewIpWithoutNewPort", {"-I", "127.0.0.2"}},
    {"NewPortWithoutNewIp", {"-P", "6000"}},
};

class ReportOnlyTest : public ZarvikTest<std::tuple<Build, ReportOnlyCase>> {};

TEST_P(ReportOnlyTest, ReportsTheFreshDeviceAndChangesNothing) {
    // A copy of the whole EEPROM, taken before the run, so that a change to any single byte fails
    // the comparison below.
    const devsim::Eeprom before = device.device.eeprom();

    ToolRun result = run(at_device(std::get<ReportOnlyCase>(GetParam()).options));

    EXPECT_EQ(result.out, device.greeting_and_report());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(device.device.eeprom(), before);
    // Any setting change would reset the device, so zero resets also shows that no write was
    // attempted.
    EXPECT_EQ(device.device.counters().host_resets, 0u);
    EXPECT_TRUE(device.device.refusals().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportOnlyTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(REPORT_ONLY_CASES)),
                         case_and_build_name<ReportOnlyCase>);

class ReportTest : public ZarvikTest<Build> {};

TEST_P(ReportTest, MulticastOnShowsItsGroup) {
    const uint8_t on[1] = {1};
    const uint8_t group[4] = {239, 7, 8, 9};
    device.device.write_eeprom(devsim::eeprom_layout::MULTICAST_FLAG, on);
    device.device.write_eeprom(devsim::eeprom_layout::MULTICAST_IP, group);

    // Only the address options are passed here, so the run just reports, and the report must read
    // the multicast bytes written above.
    ToolRun result = run(device.address_options());

    std::string expected = device.greeting_and_report();
    // Replacing from the "disable" line to std::string::npos swaps that line and everything after
    // it for the two enable lines. If the line were absent, find would give npos and replace would
    // throw std::out_of_range, failing the test.
    expected.replace(expected.find("check Multicast status is disable!\n"), std::string::npos,
                     "check Multcast status is  enable!\nMulticast ip: 239.7.8.9\n");
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, ReportTest, ::testing::ValuesIn(all_builds()), build_name);

// --- Changes ---------------------------------------------------------------------------------

struct EepromBytes {
    // The position within the EEPROM image where the bytes are expected to land.
    uint16_t offset;
    std::vector<uint8_t> bytes;
};

struct ChangeCase {
    const char* name;
    std::vector<std::string> options;
    std::string out_after_report;
    std::vector<EepromBytes> written;
    // How many device resets the run must cause: one for each setting it writes.
    uint64_t host_resets;
};
void PrintTo(const ChangeCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

// The port is stored high byte first: 8000 is 0x1F40, so it is stored as {0x1F, 0x40} at offset
// 28, and 0xffff is stored as 65535. Each MAC field is parsed as a number and written as one byte:
// "a" becomes 0x0A, "B" becomes 0x0B, and "-1" becomes 0xFF.
const ChangeCase CHANGE_CASES[] = {
    {"TsPort",
     {"-T", "8000"},
     "New Ts port 8000\nwrite new TsPort is success!\n",
     {{28, {0x1F, 0x40}}},
     1},
    {"TsPortInHexadecimal",
     {"-T", "0xffff"},
     "New Ts port 65535\nwrite new TsPort is success!\n",
     {{28, {0xFF, 0xFF}}},
     1},
    // Given after -T, the MAC is still changed first; one reset after each change.
    {"TsPortAndMacInFixedOrder",
     {"-T", "0", "-M", "0:1:a:B:-1:ff"},
     "write new mac is success!\nNew Ts port 0\nwrite new TsPort is success!\n",
     {{0, {0x00, 0x01, 0x0A, 0x0B, 0xFF, 0xFF}}, {28, {0x00, 0x00}}},
     2},
    {"MulticastOnWinsOverOff",
     {"-D", "-E", "239.1.2.3"},
     "new Multicast ip : 239.1.2.3\nMulticast set  enable!\n",
     {{16, {0x01}}, {24, {239, 1, 2, 3}}},
     1},
};

class ChangeTest : public ZarvikTest<std::tuple<Build, ChangeCase>> {};

TEST_P(ChangeTest, WritesExactlyTheNewSettings) {
    const ChangeCase& the_case = std::get<ChangeCase>(GetParam());
    // Expected image: the EEPROM as it is before the run, with each case's bytes laid over it.
    // Bytes that no case names must come out unchanged.
    devsim::Eeprom expected_eeprom = device.device.eeprom();
    // Each EepromBytes entry is copied in at its offset; a case with two entries, such as the MAC
    // and the port, overlays both.
    for (const EepromBytes& change : the_case.written) {
        std::copy(change.bytes.begin(), change.bytes.end(),
                  expected_eeprom.begin() + change.offset);
    }

    ToolRun result = run(at_device(the_case.options));

    EXPECT_EQ(result.out, device.greeting_and_report() + the_case.out_after_report);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(device.device.eeprom(), expected_eeprom);
    // The exact count is checked, so a change written twice, or a reset left out, fails the test.
    EXPECT_EQ(device.device.counters().host_resets, the_case.host_resets);
    EXPECT_TRUE(device.device.refusals().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(CHANGE_CASES)),
                         case_and_build_name<ChangeCase>);

// --- Rejected settings -----------------------------------------------------------------------

struct RejectedCase {
    const char* name;
    std::vector<std::string> options;
    std::string message;
};
void PrintTo(const RejectedCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

// Each message is printed to standard output after the report. The last case shows that every
// setting is checked before anything is written, since a valid MAC given first is still not
// stored.
const RejectedCase REJECTED_CASES[] = {
    {"MacOfFiveFields", {"-M", "0:1:2:3:4"}, "mac tranform fail\n"},
    {"TsPortTooLarge", {"-T", "655350"}, "invalid port: 655350\n"},
    {"TsPortNegative", {"-T", "-1"}, "invalid port: -1\n"},
    {"TsPortOfLetters", {"-T", "abc"}, "invalid port: abc\n"},
    {"TsPortWithTrailingText", {"-T", "80x"}, "invalid port: 80x\n"},
    {"TsPortWithLeadingBlank", {"-T", " 80"}, "invalid port:  80\n"},
    {"MulticastOctetTooLarge", {"-E", "239.1.2.256"}, "invalid ip address: 239.1.2.256\n"},
    {"MulticastOfLetters", {"-E", "group"}, "invalid ip address: group\n"},
    {"NewIpNotAnAddress", {"-I", "127.0.0.2 x", "-P", "6000"}, "invalid ip address: 127.0.0.2 x\n"},
    {"NewPortTooLarge", {"-I", "127.0.0.2", "-P", "65536"}, "invalid port: 65536\n"},
    // A valid MAC is not written either when a later setting fails its check.
    {"ValidMacThenBadTsPort", {"-M", "0:1:2:3:4:5", "-T", "70000"}, "invalid port: 70000\n"},
};

class RejectedSettingTest : public ZarvikTest<std::tuple<Build, RejectedCase>> {};

TEST_P(RejectedSettingTest, NothingIsWritten) {
    const RejectedCase& the_case = std::get<RejectedCase>(GetParam());
    const devsim::Eeprom before = device.device.eeprom();

    ToolRun result = run(at_device(the_case.options));

    EXPECT_EQ(result.out, device.greeting_and_report() + the_case.message);
    EXPECT_EQ(result.err, "");
    // A rejected setting ends the run with status 255.
    EXPECT_EQ(result.status, 255);
    // The EEPROM is unchanged and no reset happened, so the tool gave up before writing anything.
    EXPECT_EQ(device.device.eeprom(), before);
    EXPECT_EQ(device.device.counters().host_resets, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RejectedSettingTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(REJECTED_CASES)),
                         case_and_build_name<RejectedCase>);

}  // namespace
