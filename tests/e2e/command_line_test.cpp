// Command lines that end before the device is contacted: usage, version line, warnings.
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace {

const std::string WARN_AND_USAGE = std::string("warn: please input server ip and port\n") + USAGE;

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;  // "PORT" stands for the device's port
    std::string out;
    std::string err;
    int status;
};
void PrintTo(const CommandLineCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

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
};

class CommandLineTest : public ZarvikTest<std::tuple<Build, CommandLineCase>> {};

TEST_P(CommandLineTest, EndsBeforeContactingTheDevice) {
    const CommandLineCase& the_case = std::get<CommandLineCase>(GetParam());
    std::vector<std::string> arguments = the_case.arguments;
    for (std::string& argument : arguments) {
        if (argument == "PORT") argument = std::to_string(device.port());
    }

    ToolRun result = run(arguments);

    EXPECT_EQ(result.out, the_case.out);
    EXPECT_EQ(result.err, the_case.err);
    EXPECT_EQ(result.status, the_case.status);
    EXPECT_EQ(device.device.counters().requests, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(COMMAND_LINE_CASES)),
                         case_and_build_name<CommandLineCase>);

}  // namespace
