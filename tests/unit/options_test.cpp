// The command line: usage text, version line, validation and exit statuses, run in-process.
#include "cli/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/option_conflicts.h"
#include "support/device_fixture.h"
#include "support/expected_texts.h"

namespace {

// Expected output of a run that lacks -i, -p or both: one warning line, then the usage text. The
// cases below pair it with status 0, not the 255 of a refused run.
const std::string NO_SERVER = std::string("warn: please input server ip and port\n") + USAGE;

// Runs that never reach the device: the whole output and the status.
struct OfflineCase {
    // Passed to SCOPED_TRACE, so a failed expectation names the case it came from.
    const char* name;
    // The arguments after the program name, as run_tool receives them.
    std::vector<std::string> arguments;
    std::string output;
    // Exit status. 255 goes with every refusal that prints USAGE, and 0 goes with the version line
    // and with the missing-server warning.
    int status;
};

// Adds nothing to DeviceTest. It gives these tests their own suite name while keeping the
// fixture's virtual device, run_tool, port_text and server.
class CommandLineTest : public DeviceTest {};

TEST_F(CommandLineTest, RunsThatNeverReachTheDevice) {
    // -d wins over every valid option, even over junk values given to -M and -E. It does not win
    // over a parse error: an unknown option, a missing argument or a leftover operand still gives
    // USAGE and 255. "--check" alone is refused as ambiguous because more than one long name
    // starts with it ("--check zarvik's version", "--check  f"). After "--" the "-d" is an
    // operand, not an option, so that run is refused.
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
        // Runs the tool in-process with these arguments and collects what it printed and the
        // status it returned.
        Outcome outcome = run_tool(c.arguments);
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_EQ(outcome.status, c.status);
    }
    // Checked once after the loop: an empty log at the end means that no case, in any order, sent
    // the device a request.
    EXPECT_TRUE(device.request_log().empty()) << "no case may contact the device";
}

struct NumberCase {
    const char* text;
    // Expected result as a 32-bit int, whatever the width of long on the build.
    int32_t value;
};

// Base 0 reads a 0x or 0X prefix as hex and a leading 0 as octal. So "09" stops after the "0" and
// gives 0, and "010" gives 8. Leading blanks and a sign are accepted. Trailing junk is ignored
// ("12abc" gives 12), and text with no digits gives 0.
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
    // With a 64-bit long, strtol returns the full value and only narrowing to 32 bits loses the
    // rest. With a 32-bit long, strtol itself saturates at LONG_MAX or LONG_MIN, which equal
    // INT32_MAX and INT32_MIN there.
    if constexpr (sizeof(long) == 8) {
        EXPECT_EQ(option_number("4294972296"), 5000);  // 2^32 + 5000
        // 4294967295 is 2^32 - 1: all 32 low bits are set, which reads as -1.
        EXPECT_EQ(option_number("4294967295"), -1);
        // 2147483648 is 2^31: only the sign bit survives, giving INT32_MIN.
        EXPECT_EQ(option_number("2147483648"), INT32_MIN);
    } else {
        EXPECT_EQ(option_number("4294972296"), INT32_MAX);
        EXPECT_EQ(option_number("-4294972296"), INT32_MIN);
    }
}

// Builds a null-terminated argv whose pointers point into the strings' own buffers. `arguments`
// must outlive the result and must not be changed while it is in use. It is taken by non-const
// reference because a non-const data() is needed for char*.
std::vector<char*> argv_of(std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    // The trailing null is not counted: callers pass argv.size() - 1 as argc.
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
    // 0 means the parse succeeded. RunOptions is filled only with what was given; the pointers
    // refer into `arguments`.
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
    // Each repeated option keeps its last value. -S consumes "x" as its value without it becoming
    // an operand or landing in any checked field. Options never given stay null or false.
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
    // -d sets tool_version, -D sets multicast_off and -T sets ts_port. The second parse below must
    // clear all three rather than merge its result into what the first call left.
    std::vector<std::string> first = {"zarvik", "-d", "-D", "-T", "9"};
    std::vector<char*> argv = argv_of(first);
    RunOptions options;
    ASSERT_EQ(parse_options(static_cast<int>(argv.size() - 1), argv.data(), &options), 0);
    std::vector<std::string> second = {"zarvik", "-i", "1.2.3.4"};
    // The pointers into `first` are dropped here; from now on `options` may refer only into
    // `second`.
    argv = argv_of(second);
    ASSERT_EQ(parse_options(static_cast<int>(argv.size() - 1), argv.data(), &options), 0);
    EXPECT_FALSE(options.tool_version);
    EXPECT_FALSE(options.multicast_off);
    // Null, not the "9" of the earlier call: ts_port was not given this time.
    EXPECT_EQ(options.ts_port, nullptr);
    EXPECT_STREQ(options.server_ip, "1.2.3.4");
}

// Runs that reach the virtual device: the port texts convert as numbers, -S changes nothing,
// the last -p wins, and --write by its prefix selects -w.
TEST_F(CommandLineTest, PortTextsAndRepeatedOptionsReachTheDevice) {
    // The baseline run: every variant in the loop below must print exactly this and succeed.
    Outcome plain = run_tool({"-i", "127.0.0.1", "-p", port_text()});
    ASSERT_EQ(plain.status, 0);
    // rfind with position 0 can only match at the start, so this is a starts-with check.
    ASSERT_EQ(plain.output.rfind("connect success!\nIP:127.0.0.1\n", 0), 0u) << plain.output;

    // For a port of at most 65535, "0x" plus four hex digits, or "0" plus six octal digits, fits
    // in 16 bytes with the terminator. Both forms must reach the same device as the decimal one.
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
        // arguments[3] is the value after the first -p in most rows, and the last argument differs
        // in the others. Together they tell the rows apart.
        SCOPED_TRACE(arguments[3] + " " + arguments.back());
        Outcome outcome = run_tool(arguments);
        EXPECT_EQ(outcome.output, plain.output);
        EXPECT_EQ(outcome.status, 0);
    }
    // Summed over every run above: none of them led the device to count a host reset.
    EXPECT_EQ(device.counters().host_resets, 0u);
}

TEST_F(CommandLineTest, WriteByItsUniquePrefixSelectsTheImageFile) {
    Outcome plain = run_tool({"-i", "127.0.0.1", "-p", port_text()});
    // The directory does not exist, so opening the image file must fail.
    Outcome outcome =
        run_tool({"-i", "127.0.0.1", "-p", port_text(), "--write", "/nonexistent-dir/image.bin"});
    // The connection report comes first and the open error after it. The image file is opened only
    // after connecting, and the failure shows that the prefix chose -w's file.
    EXPECT_EQ(outcome.output, plain.output + "errno open file!\n");
    EXPECT_EQ(outcome.status, 1);
}

// A port beyond 65535 used to wrap around to another device's port (2^32 + P reached P).
TEST_F(CommandLineTest, ALongPortBeyond32BitsIsRefusedInsteadOfWrapping) {
    // On a 64-bit build, option_number of this text keeps the low 32 bits, which equal the port
    // itself. The refusal shows that -p is checked against the whole number.
    std::string wide = std::to_string((1ull << 32) + server->port());
    Outcome outcome = run_tool({"-i", "127.0.0.1", "-p", wide});
    EXPECT_EQ(outcome.status, 255);
    // This refusal goes to standard output with status 255, and no request is sent.
    EXPECT_EQ(outcome.output, "invalid port: " + wide + "\n");
    EXPECT_TRUE(device.request_log().empty());
}

// --- Options that a run would skip, and files that clash --------------------------------------

// A run that ends before the device is contacted: standard output, standard error, status.
struct RefusedCase {
    const char* name;
    std::vector<std::string> arguments;  // "DEVICE" stands for -i 127.0.0.1 -p <port>
    // Expected standard output; like the arguments, it may contain DIR.
    std::string output;
    // Expected standard error, captured separately by run_case.
    std::string errors;
    int status;
};

// Each test gets a fresh directory from mkdtemp, removed again in TearDown. "DIR" in arguments and
// expectations stands for that directory.
class ConflictTest : public CommandLineTest {
  protected:
    void SetUp() override {
        CommandLineTest::SetUp();
        // mkdtemp overwrites the XXXXXX in place, so the pattern has to be a writable array, not a
        // string literal.
        char pattern[] = "/tmp/zarvik-options-XXXXXX";
        // An assertion failing in SetUp ends the test before its body runs.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override {
        // Removes the directory before the base fixture tears down its device.
        std::filesystem::remove_all(directory);
        CommandLineTest::TearDown();
    }
    std::string path(const std::string& name) const { return directory + "/" + name; }
    void make_file(const std::string& name, size_t size) {
        // A file of `size` bytes of 'x'. The temporary stream closes at the end of the statement,
        // so the file is complete before the next line.
        std::ofstream(path(name), std::ios::binary) << std::string(size, 'x');
    }

    // The arguments with DEVICE, FILE and DIR put in; standard error captured as well.
    Outcome run_case(const RefusedCase& c, std::string* errors) {
        // "DEVICE" expands to four arguments. Every other argument gets the directory put in place
        // of DIR.
        std::vector<std::string> arguments;
        for (const std::string& argument : c.arguments) {
            if (argument == "DEVICE") {
                arguments.insert(arguments.end(), {"-i", "127.0.0.1", "-p", port_text()});
            } else {
                arguments.push_back(with_directory(argument));
            }
        }
        // Capture starts just before the run and is read just after it, so only this run's
        // standard error is kept.
        testing::internal::CaptureStderr();
        Outcome outcome = run_tool(arguments);
        *errors = testing::internal::GetCapturedStderr();
        return outcome;
    }
    std::string with_directory(std::string text) const {
        // Searches again from the start after each replacement; 3 is the length of "DIR".
        for (size_t at; (at = text.find("DIR")) != std::string::npos;) {
            text.replace(at, 3, directory);
        }
        return text;
    }

    // The path mkdtemp made, starting with "/tmp/".
    std::string directory;
};

TEST_F(ConflictTest, RefusedBeforeTheDeviceIsContacted) {
    make_file("image.bin", 300);
    // One byte more than the 4194304-byte flash named in the expected message.
    make_file("big.bin", 4194304 + 1);
    make_file("whole.bin", 4194304);
    // hard.bin and soft.bin reach image.bin under other names, for the same-file cases.
    ASSERT_EQ(link((directory + "/image.bin").c_str(), (directory + "/hard.bin").c_str()), 0);
    ASSERT_EQ(symlink("image.bin", (directory + "/soft.bin").c_str()), 0);
    const std::string big = "zarvik: --verify: DIR/big.bin is larger than the 4194304-byte flash\n";
    // --help prints the usage text plus HELP_EXTENSIONS and succeeds, even among other options.
    // With an unknown option it prints the plain usage and a diagnostic on standard error instead.
    // directory.substr(5) drops "/tmp/", so "DIR/../<name>/image.bin" leads back to the same file.
    // The message quotes -w's path as given. Port refusals go to standard output with nothing on
    // standard error; 0x10000 is 65536, and "abc" converts to 0.
    const std::vector<RefusedCase> cases = {
        {"--help alone", {"--help"}, std::string(USAGE) + HELP_EXTENSIONS, "", 0},
        {"--help by a prefix, with others",
         {"DEVICE", "-w", "x", "--he"},
         std::string(USAGE) + HELP_EXTENSIONS,
         "",
         0},
        {"--help and an unknown option",
         {"--help", "-x"},
         USAGE,
         "zarvik: invalid option -- 'x'\n",
         255},
        // The extension options that the run would skip.
        {"-v --verify",
         {"DEVICE", "-v", "--verify", "DIR/image.bin"},
         "",
         "zarvik: --verify with -v: the version line ends the run before any flash work\n",
         255},
        {"-v -w --verify",
         {"DEVICE", "-v", "-w", "DIR/image.bin", "--verify", "DIR/image.bin"},
         "",
         "zarvik: --verify with -v: the version line ends the run before any flash work\n",
         255},
        {"-v --pipeline",
         {"DEVICE", "-v", "-r", "DIR/d.bin", "--pipeline", "8"},
         "",
         "zarvik: --pipeline with -v: the version line ends the run before any flash work\n",
         255},
        {"-v --tries",
         {"DEVICE", "-v", "--tries", "2"},
         "",
         "zarvik: --tries with -v: the version line ends the run before any flash work\n",
         255},
        {"--pipeline, no flash work",
         {"DEVICE", "-T", "5", "--pipeline", "8"},
         "",
         "zarvik: --pipeline without -r, -w or --verify: the run has no flash work for it\n",
         255},
        {"--tries, no flash work",
         {"DEVICE", "--tries", "2"},
         "",
         "zarvik: --tries without -r, -w or --verify: the run has no flash work for it\n",
         255},
        {"--verify without -p",
         {"-i", "127.0.0.1", "--verify", "DIR/image.bin"},
         "",
         "zarvik: --verify needs the device: give -i and -p\n",
         255},
        {"--tries without -i",
         {"-p", "1", "-r", "DIR/d.bin", "--tries", "2"},
         "",
         "zarvik: --tries needs the device: give -i and -p\n",
         255},
        // A bad value is named before the conflict.
        {"-v --tries 0",
         {"DEVICE", "-v", "--tries", "0"},
         "",
         "zarvik: --tries wants a whole number from 1 to 10, not \"0\"\n",
         255},
        // --verify of more than the flash holds: its end could never match.
        {"--verify of a file larger than the flash",
         {"DEVICE", "--verify", "DIR/big.bin"},
         "",
         big,
         255},
        {"-w and --verify of it, larger than the flash",
         {"DEVICE", "-w", "DIR/big.bin", "--verify", "DIR/big.bin"},
         "",
         big,
         255},
        // -r and -w on one file: the dump would overwrite the image.
        {"-r and -w, one name",
         {"DEVICE", "-r", "DIR/image.bin", "-w", "DIR/image.bin"},
         "",
         "zarvik: -r and -w name the same file, DIR/image.bin: the dump would overwrite the image "
         "before it is programmed\n",
         255},
        {"-r and -w, ./ and ..",
         {"DEVICE", "-w", "DIR/../" + directory.substr(5) + "/image.bin", "-r", "DIR/./image.bin"},
         "",
         "zarvik: -r and -w name the same file, DIR/../" + directory.substr(5) +
             "/image.bin: the dump would overwrite the image before it is programmed\n",
         255},
        {"-r and -w, two hard links",
         {"DEVICE", "-r", "DIR/hard.bin", "-w", "DIR/image.bin"},
         "",
         "zarvik: -r and -w name the same file, DIR/image.bin: the dump would overwrite the image "
         "before it is programmed\n",
         255},
        {"-r through a symbolic link",
         {"DEVICE", "-r", "DIR/soft.bin", "-w", "DIR/image.bin"},
         "",
         "zarvik: -r and -w name the same file, DIR/image.bin: the dump would overwrite the image "
         "before it is programmed\n",
         255},
        {"-r and -w, one name not there yet",
         {"DEVICE", "-r", "DIR/new.bin", "-w", "DIR/./new.bin"},
         "",
         "zarvik: -r and -w name the same file, DIR/./new.bin: the dump would overwrite the image "
         "before it is programmed\n",
         255},
        // The device's port: 1 to 65535, as -T and -P are checked.
        {"-p 71236", {"-i", "127.0.0.1", "-p", "71236"}, "invalid port: 71236\n", "", 255},
        {"-p 0", {"-i", "127.0.0.1", "-p", "0"}, "invalid port: 0\n", "", 255},
        {"-p -1", {"-i", "127.0.0.1", "-p", "-1"}, "invalid port: -1\n", "", 255},
        {"-p 65536", {"-i", "127.0.0.1", "-p", "65536"}, "invalid port: 65536\n", "", 255},
        {"-p 0x10000", {"-i", "127.0.0.1", "-p", "0x10000"}, "invalid port: 0x10000\n", "", 255},
        {"-p text", {"-i", "127.0.0.1", "-p", "abc"}, "invalid port: abc\n", "", 255},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string errors;
        Outcome outcome = run_case(c, &errors);
        // Expectations get DIR replaced as well, because messages quote the paths as given.
        EXPECT_EQ(outcome.output, with_directory(c.output));
        EXPECT_EQ(errors, with_directory(c.errors));
        EXPECT_EQ(outcome.status, c.status);
    }
    EXPECT_TRUE(device.request_log().empty()) << "no case may contact the device";
    // No refused run created the dump file or the not-yet-existing file.
    EXPECT_FALSE(std::filesystem::exists(path("d.bin")));
    EXPECT_FALSE(std::filesystem::exists(path("new.bin")));
    // Still 300 bytes: no refused run wrote over the image.
    EXPECT_EQ(std::filesystem::file_size(path("image.bin")), 300u);
}

// Combinations that run: they reach the device and do what each option asks (one dumps the
// whole flash and reads it again).
TEST_F(ConflictTest, WholeFlashCombinationsThatRunAsAsked) {
    // 300 bytes of 'x', the file that the verify and -v cases use.
    make_file("image.bin", 300);
    struct RunCase {
        const char* name;
        std::vector<std::string> arguments;
        std::string errors;
        int status;
    };
    const std::string report_end = "check Multicast status is disable!\n";
    // Here 0x2 and 010 (8) are accepted for --tries and --pipeline. A verify of image.bin finds
    // all 300 bytes different from the start, so it returns 1. "--tries 0", refused earlier, goes
    // unchecked once -d ends the run. With -v, one file for -r and -w runs and succeeds, where
    // without -v it is refused.
    const std::vector<RunCase> cases = {
        // A dump checked by a second read: the verify reads the file the dump just wrote, which
        // need not be there before. Both reads in flight: the combination is the subject here,
        // and two whole-flash reads one request at a time would cost some 40 s.
        {"-r X --verify X",
         {"DEVICE", "-r", "DIR/new.bin", "--verify", "DIR/./new.bin", "--pipeline", "32"},
         "verify: the flash matches DIR/./new.bin (4194304 bytes)\n",
         0},
        {"--tries and --pipeline in hex and octal with --verify",
         {"DEVICE", "--tries", "0x2", "--pipeline", "010", "--verify", "DIR/image.bin"},
         "verify: the flash differs from DIR/image.bin: first at 0x000000, 300 of 300 bytes "
         "differ\n",
         1},
        // -d contacts no device: it still ends every run, the extension options unlooked at.
        {"-d with --verify", {"-d", "--verify", "DIR/none.bin", "--tries", "0"}, "", 0},
        // -v ends the run before -r and -w as it always has.
        {"-v with -r and -w of one file",
         {"DEVICE", "-v", "-r", "DIR/image.bin", "-w", "DIR/image.bin"},
         "",
         0},
        {"-p with junk after the number", {"DEVICE", "-p", port_text() + "junk"}, "", 0},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string errors;
        // Only the name and arguments matter to run_case. The empty output, errors and status are
        // never compared; standard output is not checked here.
        Outcome outcome = run_case({c.name, c.arguments, "", "", 0}, &errors);
        EXPECT_EQ(errors, with_directory(c.errors));
        EXPECT_EQ(outcome.status, c.status);
    }
    // The dump wrote the whole flash, 4194304 bytes.
    EXPECT_EQ(std::filesystem::file_size(path("new.bin")), 4194304u);
    EXPECT_EQ(std::filesystem::file_size(path("image.bin")), 300u);
    // No case erased the chip: the only -w is in the -v case, which ends before any flash work.
    EXPECT_EQ(device.counters().chip_erases, 0u);
}

struct SameFileCase {
    const char* name;
    const char* first;
    const char* second;
    // Expected result in both argument orders.
    bool same;
};

TEST_F(ConflictTest, SameFileComparesFilesNotTexts) {
    make_file("a.bin", 1);
    make_file("b.bin", 1);
    ASSERT_EQ(link(path("a.bin").c_str(), path("hard.bin").c_str()), 0);
    ASSERT_EQ(symlink("a.bin", path("soft.bin").c_str()), 0);
    ASSERT_EQ(symlink("gone.bin", path("dangling.bin").c_str()), 0);
    std::filesystem::create_directory(path("sub"));
    // Files that do not exist are compared by where they would be. The same file through ".."
    // matches, but the same name in another directory does not. A dangling link does not match the
    // missing file it points to.
    const std::vector<SameFileCase> cases = {
        {"one name", "DIR/a.bin", "DIR/a.bin", true},
        {"./ in one", "DIR/./a.bin", "DIR/a.bin", true},
        {"through ..", "DIR/sub/../a.bin", "DIR/a.bin", true},
        {"hard links", "DIR/hard.bin", "DIR/a.bin", true},
        {"a symbolic link and its target", "DIR/soft.bin", "DIR/a.bin", true},
        {"two files", "DIR/a.bin", "DIR/b.bin", false},
        {"neither there, one name", "DIR/new.bin", "DIR/sub/../new.bin", true},
        {"neither there, two names", "DIR/new.bin", "DIR/other.bin", false},
        {"neither there, two directories", "DIR/new.bin", "DIR/sub/new.bin", false},
        {"one there, one not", "DIR/a.bin", "DIR/sub/a.bin", false},
        {"a dangling link and a missing file", "DIR/dangling.bin", "DIR/gone.bin", false},
    };
    for (const SameFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pair is checked both ways, so the answer must not depend on argument order.
        EXPECT_EQ(same_file(with_directory(c.first).c_str(), with_directory(c.second).c_str()),
                  c.same);
        EXPECT_EQ(same_file(with_directory(c.second).c_str(), with_directory(c.first).c_str()),
                  c.same);
    }
}

struct CountCase {
    const char* text;
    // 0 on success, -1 on refusal.
    int result;
    // Checked only when `result` is 0.
    int count;
};

// --tries and --pipeline take numbers written as every other option's are.
TEST(CheckedCountTest, DecimalHexAndOctalWithinTheRange) {
    // The range here is 1 to 64 inclusive, so 0x41 (65) and 0 are refused. Unlike option_number,
    // the whole text must be a number: trailing junk, a bare "0x", "09", empty text, a sign and
    // overflow are all refused.
    const std::vector<CountCase> cases = {
        {"16", 0, 16},
        {"0x10", 0, 16},
        {"0X40", 0, 64},
        {"010", 0, 8},
        {"64", 0, 64},
        {"0x41", -1, 0},
        {"0", -1, 0},
        {"0x", -1, 0},
        {"09", -1, 0},
        {"16x", -1, 0},
        {"", -1, 0},
        {"-1", -1, 0},
        {"99999999999999999999", -1, 0},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.text);
        int count = 0;
        EXPECT_EQ(checked_count(c.text, 1, 64, &count), c.result);
        if (c.result == 0) {
            EXPECT_EQ(count, c.count);
        }
    }
}

}  // namespace
