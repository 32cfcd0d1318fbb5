// The command line: usage text, version line, validation and exit statuses, run in-process.
#include "cli/options.h"

#include <string>
#include <vector>

#include "support/device_fixture.h"
#include "support/expected_texts.h"

namespace {

const std::string NO_SERVER = std::string("warn: please input server ip and port\n") + USAGE;

// Runs that never reach the device: the whole output and the status.
struct OfflineCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string output;
    int status;
};

class CommandLineTest : public DeviceTest {};

TEST_F(CommandLineTest, RunsThatNeverReachTheDevice) {
    const std::vector<OfflineCase> cases = {
        {"no arguments", {}, USAGE, 255},
        {"-d alone", {"-d"}, VERSION_LINE, 0},
        {"-d with others",
         {"-i", "127.0.0.1", "-p", "1", "-T", "5", "-v", "-d", "-r", "x"},
         VERSION_LINE,
         0},
        {"-d first, others after", {"-d", "-M", "junk", "-E", "junk"}, VERSION_LINE, 0},
        {"-d by its long name", {"--check zarvik's version"}, VERSION_LINE, 0},
        {"-d and an unknown option", {"-d", "-x"}, USAGE, 255},
        {"-d and a missing argument", {"-d", "-T"}, USAGE, 255},
        {"-d and an operand", {"-d", "left"}, USAGE, 255},
        {"-i without -p", {"-i", "127.0.0.1"}, NO_SERVER, 0},
        {"-p without -i", {"-p", "5000"}, NO_SERVER, 0},
        {"only changes", {"-T", "5", "-D"}, NO_SERVER, 0},
        {"-S with a value, nothing else", {"-S", "anything"}, NO_SERVER, 0},
        {"unknown option", {"-x"}, USAGE, 255},
        {"unknown option among good ones", {"-i", "127.0.0.1", "-p", "1", "-q"}, USAGE, 255},
        {"unknown long option", {"--bogus"}, USAGE, 255},
        {"ambiguous long prefix", {"--check"}, USAGE, 255},
        {"missing argument of -i", {"-i"}, USAGE, 255},
        {"missing argument of -p at the end", {"-i", "127.0.0.1", "-p"}, USAGE, 255},
        {"missing argument of a long option", {"--write"}, USAGE, 255},
        {"-S without its value", {"-S"}, USAGE, 255},
        {"leftover operand", {"-i", "127.0.0.1", "-p", "1", "extra"}, USAGE, 255},
        {"operand before the options", {"extra", "-i", "127.0.0.1", "-p", "1"}, USAGE, 255},
        {"operand after --", {"-i", "127.0.0.1", "-p", "1", "--", "-d"}, USAGE, 255},
    };
    for (const OfflineCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = run_tool(c.arguments);
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_EQ(outcome.status, c.status);
    }
    EXPECT_TRUE(device.request_log().empty()) << "no case may contact the device";
}

struct NumberCase {
    const char* text;
    int32_t value;
};

TEST(OptionNumberTest, ConvertsAsStrtolWithBaseZero) {
    const std::vector<NumberCase> cases = {
        {"80", 80},
        {"0x50", 80},
        {"0X50", 80},
        {"010", 8},
        {"abc", 0},
        {"", 0},
        {"12abc", 12},
        {"-1", -1},
        {" 42", 42},
        {"+7", 7},
        {"09", 0},
        {"65536", 65536},
        {"2147483647", 2147483647},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(option_number(c.text), c.value);
    }
}

TEST(OptionNumberTest, KeepsTheLow32BitsOnA64BitBuildAndClampsOnA32BitOne) {
    if constexpr (sizeof(long) == 8) {
        EXPECT_EQ(option_number("4294972296"), 5000);  // 2^32 + 5000
        EXPECT_EQ(option_number("4294967295"), -1);
        EXPECT_EQ(option_number("2147483648"), INT32_MIN);
    } else {
        EXPECT_EQ(option_number("4294972296"), INT32_MAX);
        EXPECT_EQ(option_number("-4294972296"), INT32_MIN);
    }
}

std::vector<char*> argv_of(std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

TEST(ParseOptionsTest, LongNamesWithTheirBlanksAndUniquePrefixes) {
    std::vector<std::string> arguments = {"zarvik",
                                          "--write",
                                          "image.bin",
                                          "--read",
                                          "dump.bin",
                                          "--Input  ServerIP=10.0.0.1",
                                          "--Input  ServerP",
                                          "99",
                                          "--change TsPort",
                                          "7",
                                          "--change Mac=01:02:03:04:05:06",
                                          "--Multicast E",
                                          "239.0.0.1",
                                          "--Multicast D",
                                          "--check  f",
                                          "--change ServerIP",
                                          "10.0.0.2",
                                          "--change ServerPort",
                                          "6000"};
    std::vector<char*> argv = argv_of(arguments);
    RunOptions options;
    ASSERT_EQ(parse_options(static_cast<int>(argv.size() - 1), argv.data(), &options), 0);
    EXPECT_STREQ(options.image_file, "image.bin");
    EXPECT_STREQ(options.dump_file, "dump.bin");
    EXPECT_STREQ(options.server_ip, "10.0.0.1");
    EXPECT_STREQ(options.server_port, "99");
    EXPECT_STREQ(options.ts_port, "7");
    EXPECT_STREQ(options.mac, "01:02:03:04:05:06");
    EXPECT_STREQ(options.multicast_ip, "239.0.0.1");
    EXPECT_TRUE(options.multicast_off);
    EXPECT_TRUE(options.firmware_version);
    EXPECT_FALSE(options.tool_version);
    EXPECT_STREQ(options.new_ip, "10.0.0.2");
    EXPECT_STREQ(options.new_port, "6000");
}

TEST(ParseOptionsTest, TheLastOneWinsAndOperandsArePermuted) {
    std::vector<std::string> arguments = {"zarvik", "-T", "1",       "-p", "5",
                                          "-T",     "2",  "-p",      "6",  "-S",
                                          "x",      "-E", "1.1.1.1", "-E", "2.2.2.2"};
    std::vector<char*> argv = argv_of(arguments);
    RunOptions options;
    ASSERT_EQ(parse_options(static_cast<int>(argv.size() - 1), argv.data(), &options), 0);
    EXPECT_STREQ(options.ts_port, "2");
    EXPECT_STREQ(options.server_port, "6");
    EXPECT_STREQ(options.multicast_ip, "2.2.2.2");
    EXPECT_EQ(options.server_ip, nullptr);
    EXPECT_EQ(options.mac, nullptr);
    EXPECT_FALSE(options.multicast_off);
}

TEST(ParseOptionsTest, StartsAfreshOnEveryCall) {
    std::vector<std::string> first = {"zarvik", "-d", "-D", "-T", "9"};
    std::vector<char*> argv = argv_of(first);
    RunOptions options;
    ASSERT_EQ(parse_options(static_cast<int>(argv.size() - 1), argv.data(), &options), 0);
    std::vector<std::string> second = {"zarvik", "-i", "1.2.3.4"};
    argv = argv_of(second);
    ASSERT_EQ(parse_options(static_cast<int>(argv.size() - 1), argv.data(), &options), 0);
    EXPECT_FALSE(options.tool_version);
    EXPECT_FALSE(options.multicast_off);
    EXPECT_EQ(options.ts_port, nullptr);
    EXPECT_STREQ(options.server_ip, "1.2.3.4");
}

// Runs that reach the virtual device: the port texts convert as numbers, -S changes nothing,
// the last -p wins, and --write by its prefix selects -w.
TEST_F(CommandLineTest, PortTextsAndRepeatedOptionsReachTheDevice) {
    Outcome plain = run_tool({"-i", "127.0.0.1", "-p", port_text()});
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(plain.output.rfind("connect success!\nIP:127.0.0.1\n", 0), 0u) << plain.output;

    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", server->port());
    char octal[16];
    snprintf(octal, sizeof octal, "0%o", server->port());
    const std::vector<std::vector<std::string>> same_as_plain = {
        {"-i", "127.0.0.1", "-p", hex},
        {"-i", "127.0.0.1", "-p", octal},
        {"-i", "127.0.0.1", "-p", port_text() + "junk"},
        {"-S", "value", "-i", "127.0.0.1", "-p", port_text()},
        {"-p", "1", "-i", "127.0.0.1", "-p", port_text()},
        {"-i", "10.9.9.9", "-p", port_text(), "--Input  ServerIP=127.0.0.1"},
        {"-i", "127.0.0.1", "-p", "4294967296" /* 2^32 */, "-p", port_text()},
    };
    for (const std::vector<std::string>& arguments : same_as_plain) {
        SCOPED_TRACE(arguments[3] + " " + arguments.back());
        Outcome outcome = run_tool(arguments);
        EXPECT_EQ(outcome.output, plain.output);
        EXPECT_EQ(outcome.status, 0);
    }
    EXPECT_EQ(device.counters().host_resets, 0u);
}

TEST_F(CommandLineTest, WriteByItsUniquePrefixSelectsTheImageFile) {
    Outcome plain = run_tool({"-i", "127.0.0.1", "-p", port_text()});
    Outcome outcome =
        run_tool({"-i", "127.0.0.1", "-p", port_text(), "--write", "/nonexistent-dir/image.bin"});
    EXPECT_EQ(outcome.output, plain.output + "errno open file!\n");
    EXPECT_EQ(outcome.status, 1);
}

TEST_F(CommandLineTest, ALongPortBeyond32BitsKeepsItsLow32Bits) {
    if constexpr (sizeof(long) != 8) GTEST_SKIP() << "the 32-bit build clamps instead";
    std::string wide = std::to_string((1ull << 32) + server->port());
    Outcome outcome = run_tool({"-i", "127.0.0.1", "-p", wide});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output.rfind("connect success!\n", 0), 0u) << outcome.output;
}

}  // namespace
