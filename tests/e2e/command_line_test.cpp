// Command lines that end before the device is contacted: usage, version line, warnings, bad
// values of the long options; and the old long options' prefixes, which still reach the device.
#include <algorithm>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace {

// The expected standard output when only one of the server IP and port is given: the warning line,
// then the usage text.
const std::string WARN_AND_USAGE = std::string("warn: please input server ip and port\n") + USAGE;
// With the device's address and -v: a run that got past the checks would contact the device.
const std::vector<std::string> AT_DEVICE = {"-i", "127.0.0.1", "-p", "PORT", "-v"};

// Adds `more` after the device's address and -v, so a run that passed the checks would contact the
// device.
std::vector<std::string> at_device_with(std::vector<std::string> more) {
    std::vector<std::string> arguments = AT_DEVICE;
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// The exact error line for a count option outside 1 to `highest`. For example, ("tries", 10, "11")
// ends in: wants a whole number from 1 to 10, not "11".
std::string count_refused(const std::string& option, int highest, const std::string& text) {
    return "zarvik: --" + option + " wants a whole number from 1 to " + std::to_string(highest) +
           ", not \"" + text + "\"\n";
}

// One command line, with the standard output, standard error and exit status it must produce.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;  // "PORT" stands for the device's port
    std::string out;
    std::string err;
    int status;
};
// gtest calls this to show a parameter, so a failure prints only the case's name.
void PrintTo(const CommandLineCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

// Usage and parse errors end with 255, the version line and the missing IP or port warnings with
// 0, and bad long-option values with 255 but no usage. -d wins over every other check, except an
// unknown option or an extra operand.
const CommandLineCase COMMAND_LINE_CASES[] = {
    {"NoArguments", {}, USAGE, "", 255},
    {"ToolVersionWinsOverEverything",
     {"-i", "127.0.0.1", "-p", "PORT", "-T", "99999", "-w", "/no/such/image", "-v", "-d"},
     VERSION_LINE,
     "",
     0},
    {"ToolVersionByLongPrefix", {"--check z"}, VERSION_LINE, "", 0},
    {"ToolVersionWithUnknownOption", {"-d", "-x"}, USAGE, "zarvik: invalid option -- 'x'\n", 255},
    {"ToolVersionWithOperand", {"-d", "extra"}, USAGE, "", 255},
    {"ServerIpWithoutPort", {"-i", "127.0.0.1"}, WARN_AND_USAGE, "", 0},
    {"PortWithoutServerIp", {"-p", "PORT", "-r", "dump.bin"}, WARN_AND_USAGE, "", 0},
    // Parsed as -w: an unknown option would end with 255.
    {"WriteByLongPrefix", {"--write", "image.bin"}, WARN_AND_USAGE, "", 0},
    {"UnknownOption",
     {"-i", "127.0.0.1", "-p", "PORT", "-x"},
     USAGE,
     "zarvik: invalid option -- 'x'\n",
     255},
    {"UnknownLongOption", {"--bogus"}, USAGE, "zarvik: unrecognized option '--bogus'\n", 255},
    {"AmbiguousLongPrefix",
     {"--change", "1"},
     USAGE,
     "zarvik: option '--change' is ambiguous; possibilities: '--change ServerIP' "
     "'--change ServerPort' '--change Mac' '--change TsPort'\n",
     255},
    {"MissingArgument",
     {"-i", "127.0.0.1", "-p"},
     USAGE,
     "zarvik: option requires an argument -- 'p'\n",
     255},
    {"LeftoverOperand", {"-i", "127.0.0.1", "extra", "-p", "PORT"}, USAGE, "", 255},
    // The long options' values: a message of their own, no usage.
    {"TriesZero", at_device_with({"--tries", "0"}), "", count_refused("tries", 10, "0"), 255},
    {"TriesNotANumber", at_device_with({"--tries", "x"}), "", count_refused("tries", 10, "x"), 255},
    {"TriesEleven", at_device_with({"--tries", "11"}), "", count_refused("tries", 10, "11"), 255},
    {"PipelineZero", at_device_with({"--pipeline", "0"}), "", count_refused("pipeline", 64, "0"),
     255},
    {"PipelineSixtyFive", at_device_with({"--pipeline", "65"}), "",
     count_refused("pipeline", 64, "65"), 255},
    {"PipelineNotANumber", at_device_with({"--pipeline", "x"}), "",
     count_refused("pipeline", 64, "x"), 255},
    {"VerifyMissingFile", at_device_with({"--verify", "/no/such/file"}), "",
     "zarvik: --verify: cannot read /no/such/file: No such file or directory\n", 255},
    {"VerifyDirectory", at_device_with({"--verify", "/"}), "",
     "zarvik: --verify: cannot read /: Is a directory\n", 255},
    {"TriesWithoutItsValue", at_device_with({"--tries"}), USAGE,
     "zarvik: option '--tries' requires an argument\n", 255},
    {"TraceWithAValue", at_device_with({"--trace=1"}), USAGE,
     "zarvik: option '--trace' doesn't allow an argument\n", 255},
    {"AmbiguousShortestPrefix", at_device_with({"--t"}), USAGE,
     "zarvik: option '--t' is ambiguous; possibilities: '--tries' '--trace'\n", 255},
    {"ToolVersionWithBadLongOptionValues",
     {"-d", "--tries", "0", "--pipeline", "65", "--verify", "/no/such/file"},
     VERSION_LINE,
     "",
     0},
};

// Parameterized over every build crossed with every case.
class CommandLineTest : public ZarvikTest<std::tuple<Build, CommandLineCase>> {};

TEST_P(CommandLineTest, EndsBeforeContactingTheDevice) {
    const CommandLineCase& the_case = std::get<CommandLineCase>(GetParam());
    std::vector<std::string> arguments = the_case.arguments;
    for (std::string& argument : arguments) {
        // "PORT" becomes the virtual device's actual port before the run.
        if (argument == "PORT") argument = std::to_string(device.port());
    }

    ToolRun result = run(arguments);

    EXPECT_EQ(result.out, the_case.out);
    EXPECT_EQ(result.err, the_case.err);
    EXPECT_EQ(result.status, the_case.status);
    // The device must have counted no request, so every case ends before any datagram is sent.
    EXPECT_EQ(device.device.counters().requests, 0u);
}

// case_and_build_name names each instance from its case and its build.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(COMMAND_LINE_CASES)),
                         case_and_build_name<CommandLineCase>);

// The shortest prefixes of the old long options still name them: --r dumps (to a full disk, so
// the dump stops at its first block), --w opens the image to program.
struct OldPrefixCase {
    const char* name;
    std::vector<std::string> options;
    // The expected output after the greeting and settings report.
    std::string out;  // after the settings report
    std::string err;
    // Whether a read data command must reach the device.
    bool dumps;
};
void PrintTo(const OldPrefixCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

// --r to /dev/full opens the file, then the dump fails on its first write. --w with a missing
// image fails to open before any data command is sent.
const OldPrefixCase OLD_PREFIX_CASES[] = {
    {"ReadFirmware",
     {"--r", "/dev/full"},
     "File Open successed!\nread wait ...\nread flash failed!\n",
     "zarvik: cannot write /dev/full: No space left on device; /dev/full holds only the bytes "
     "written\n",
     true},
    {"WriteFirmware", {"--w", "/no/such/image.bin"}, "errno open file!\n", "", false},
};

class OldPrefixTest : public ZarvikTest<std::tuple<Build, OldPrefixCase>> {};

TEST_P(OldPrefixTest, NamesTheOldOption) {
    const OldPrefixCase& the_case = std::get<OldPrefixCase>(GetParam());
    // The request log is what shows whether a read data command was sent.
    device.device.set_request_log(true);

    ToolRun result = run(at_device(the_case.options));

    // Each case connects and prints the greeting and settings report, and only then fails with
    // status 1.
    EXPECT_EQ(result.out, device.greeting_and_report() + the_case.out);
    EXPECT_EQ(result.err, the_case.err);
    EXPECT_EQ(result.status, 1);
    const auto log = device.device.request_log();
    EXPECT_EQ(std::any_of(log.begin(), log.end(), is_read_data_command), the_case.dumps);
}

INSTANTIATE_TEST_SUITE_P(Cases, OldPrefixTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(OLD_PREFIX_CASES)),
                         case_and_build_name<OldPrefixCase>);

}  // namespace
