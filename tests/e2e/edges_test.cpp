// The edges of a run, as a user meets them: Ctrl-C or SIGTERM in the middle of flash work, a
// dump that fails where a file was to be replaced, and command lines that would lose data or
// skip what they ask for. Each case checks the exact output, the status, the device and files.
#include <signal.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "e2e_fixture.h"

namespace {

// The verify case checks the flash's first 1048576 bytes, the figure its expected interrupt line
// names; verified.bin holds exactly that much of the flash, so a finished verify would match.
constexpr size_t VERIFIED_SIZE = 1024 * 1024;
// An image larger than the flash: programmed as its first 4 MiB, with a warning.
constexpr size_t BIG_IMAGE_SIZE = FLASH_SIZE + 1000;
// A carriage return, then the terminal sequence that erases to the end of the line; the tool
// writes it over its progress line, and the text after its last occurrence is the final line.
const std::string CLEAR_LINE = "\r\33[K";

// Replaces every occurrence of `token`, resuming after the inserted value so that a value
// containing the token is not scanned again; e.g. "DIR/a DIR/b" with DIR as "/tmp/x" gives
// "/tmp/x/a /tmp/x/b".
std::string replaced(std::string text, const std::string& token, const std::string& value) {
    for (size_t at = 0; (at = text.find(token, at)) != std::string::npos; at += value.size()) {
        text.replace(at, token.size(), value);
    }
    return text;
}

// The names in a directory.
std::set<std::string> names_in(const std::filesystem::path& directory) {
    // Only the directory's own entries, not those of subdirectories; as a sorted set it compares
    // equal to the expected names whatever order the iterator gives, and shows any leftover
    // temporary file.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// --- Interrupts -------------------------------------------------------------------------------

enum class Work { dump, verify, erase, program };

// One interrupt scenario; each is run against each build.
struct InterruptCase {
    const char* name;
    Work work;
    int signal;
    bool stopped_first;  // stopped and continued (Ctrl-Z, fg) before the interrupt
    // Polled by interrupt() with the device's live counters; the signal goes out once it returns
    // true.
    std::function<bool(const devsim::Counters&)> when;
};
void PrintTo(const InterruptCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

// A threshold on all requests the device has seen, so the report's 31 come first. With FLASH_SIZE
// 4194304, DUMP_REQUESTS is 3145728; a share of 0.2 gives 31 + 629145 = 629176 requests, a fifth
// of the dump; 0.05 gives 31 + 157286 = 157317.
std::function<bool(const devsim::Counters&)> at_dump_share(double share) {
    const uint64_t requests = REPORT_REQUESTS + static_cast<uint64_t>(share * DUMP_REQUESTS);
    return [requests](const devsim::Counters& c) { return c.requests >= requests; };
}

const InterruptCase INTERRUPT_CASES[] = {
    {"DumpByCtrlC", Work::dump, SIGINT, false, at_dump_share(0.2)},
    {"DumpBySigterm", Work::dump, SIGTERM, false, at_dump_share(0.2)},
    // The terminal or the ssh session closed.
    {"DumpByHangup", Work::dump, SIGHUP, false, at_dump_share(0.2)},
    // A message written after the reader of standard output went away (`| head`).
    {"DumpByBrokenPipe", Work::dump, SIGPIPE, false, at_dump_share(0.2)},
    {"DumpStoppedAndContinuedThenCtrlC", Work::dump, SIGINT, true, at_dump_share(0.2)},
    {"VerifyBySigterm", Work::verify, SIGTERM, false, at_dump_share(0.05)},
    // In the 13-second pause that the erase takes.
    {"EraseByCtrlC", Work::erase, SIGINT, false,
     [](const devsim::Counters& c) { return c.chip_erases >= 1; }},
    {"ProgrammingBySigterm", Work::program, SIGTERM, false,
     [](const devsim::Counters& c) { return c.pages_programmed >= 300; }},
};

// The tuple parameter holds the build, which ZarvikTest::build() picks out, and the case.
class InterruptTest : public ZarvikTest<std::tuple<Build, InterruptCase>> {
  protected:
    const InterruptCase& the_case() const { return std::get<InterruptCase>(GetParam()); }

    // Runs beside the child with its process id. If the stop token fires or a wait times out, it
    // returns without signalling, so `signalled` stays false and the test fails on it.
    void interrupt(std::stop_token stop, pid_t pid) {
        if (!wait_until(stop, [&] { return the_case().when(device.device.counters()); })) return;
        // The chip_erases counter rises when the erase command arrives; the extra second puts the
        // signal inside the tool's pause rather than at its start.
        if (the_case().work == Work::erase) std::this_thread::sleep_for(1s);
        if (the_case().stopped_first) {
            // kill returns before the stop takes effect, so the state is polled until /proc shows
            // 'T', with 5 s allowed.
            kill(pid, SIGSTOP);
            if (!wait_until(
                    stop, [&] { return process_state(pid) == 'T'; }, 5s))
                return;
            std::this_thread::sleep_for(1500ms);  // longer than a reply's time-out
            kill(pid, SIGCONT);
            // Gives the continued tool time to run again before the interrupt arrives.
            std::this_thread::sleep_for(500ms);
        }
        // Taken just before kill so the recorded figure spans from the signal to the run's return.
        signal_sent_at = std::chrono::steady_clock::now();
        kill(pid, the_case().signal);
        // Set only after the signal went out; the test asserts it before any other check.
        signalled = true;
    }

    std::chrono::steady_clock::time_point signal_sent_at;
    bool signalled = false;
};

TEST_P(InterruptTest, StopsSaysWhatIsLeftAndEndsWithTheSignalsStatus) {
    const std::filesystem::path dump_path = scratch / "backup.bin";
    const std::filesystem::path verified_path = scratch / "verified.bin";
    const std::filesystem::path image_path = scratch / "image.bin";
    // Distinct seeds make the flash, the old backup and the image differ, so an unchanged backup
    // cannot be mistaken for a finished dump.
    const std::vector<uint8_t> flash = random_bytes(FLASH_SIZE, 41);
    device.device.write_flash(0, flash);
    const std::vector<uint8_t> old_backup = random_bytes(FLASH_SIZE, 42);
    write_file(dump_path, old_backup);
    write_file(verified_path, std::vector<uint8_t>(flash.begin(), flash.begin() + VERIFIED_SIZE));
    // Larger than the flash, so the programming case also checks the size warning.
    const std::vector<uint8_t> image = random_bytes(BIG_IMAGE_SIZE, 43);
    write_file(image_path, image);
    const Work work = the_case().work;
    std::vector<std::string> options;
    if (work == Work::dump) options = {"-r", dump_path.string()};
    if (work == Work::verify) options = {"--verify", verified_path.string()};
    // Erase and program run the same command line; the case's predicate decides which phase the
    // signal hits.
    if (work == Work::erase || work == Work::program) options = {"-w", image_path.string()};
    // The signal lands a second into the erase's pause: the pause must be the real 13 seconds.
    if (work == Work::erase) tool_time = ToolTime::real;

    // Standard error goes to a terminal, so the progress line and its clear sequences appear in
    // result.terminal, while standard output is captured on its own.
    ToolRun result =
        run_binary_on_terminal(tool(), at_device(options), 120s, Terminal::stderr_only,
                               [this](std::stop_token stop, pid_t pid) { interrupt(stop, pid); });
    ASSERT_TRUE(signalled);
    ASSERT_FALSE(result.timed_out);
    // Measured after the run has returned, so it includes the helper's own wait for the exit.
    record_figure(
        "seconds_from_signal_to_exit",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signal_sent_at).count());

    // 128 plus the signal number: 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP and 141 for
    // SIGPIPE on Linux.
    EXPECT_EQ(result.status, 128 + the_case().signal);
    // The progress line is cleared, then one line says what was stopped and what it left.
    const size_t cleared = result.terminal.rfind(CLEAR_LINE);
    ASSERT_NE(cleared, std::string::npos) << "no progress line shown";
    const std::string last_line = result.terminal.substr(cleared + CLEAR_LINE.size());
    const std::string report = device.greeting_and_report();
    std::smatch match;
    if (work == Work::dump) {
        const std::regex line("interrupted: the dump stopped after ([0-9]+) of 4194304 bytes; " +
                              dump_path.string() + " is unchanged\r\n");
        ASSERT_TRUE(std::regex_match(last_line, match, line)) << last_line;
        // The reported count is a whole number of KiB.
        EXPECT_EQ(std::stoul(match[1]) % 1024, 0u);
        // Standard output ends at "read wait ...": no failure line and no success line.
        EXPECT_EQ(result.out, report + "File Open successed!\nread wait ...\n");
        // The dump was not written into the file it was to replace.
        EXPECT_TRUE(read_file(dump_path) == old_backup) << "the file to be replaced changed";
    } else if (work == Work::verify) {
        const std::regex line(
            "interrupted: the verify stopped after ([0-9]+) of 1048576 bytes; nothing was "
            "changed\r\n");
        ASSERT_TRUE(std::regex_match(last_line, match, line)) << last_line;
        EXPECT_EQ(result.out, report);
    } else if (work == Work::erase) {
        EXPECT_EQ(last_line,
                  "interrupted: the erase was not waited for; the flash may be partly erased and "
                  "must be programmed again\r\n");
        EXPECT_EQ(result.out, report + "File open successed!\n");
        // The interrupt came before any page was programmed.
        EXPECT_EQ(device.device.counters().pages_programmed, 0u);
    } else {
        const std::regex line(
            "interrupted: programming stopped after ([0-9]+) of 4194304 bytes; the flash holds "
            "part of the image and must be programmed again\r\n");
        ASSERT_TRUE(std::regex_match(last_line, match, line)) << last_line;
        const size_t programmed = std::stoul(match[1]);
        // Only whole pages may be reported, and the page count gives the last progress line
        // expected on standard output.
        ASSERT_EQ(programmed % PAGE_SIZE, 0u);
        EXPECT_EQ(result.out, report + "File open successed!\n" +
                                  page_lines(image.size(), image_path.string(), 1,
                                             static_cast<unsigned>(programmed / PAGE_SIZE)));
        // Erased flash reads 0xFF; only the reported number of image bytes may be programmed on
        // top.
        std::vector<uint8_t> expected(FLASH_SIZE, 0xFF);
        std::copy_n(image.begin(), programmed, expected.begin());
        const std::vector<uint8_t> now = device.device.flash();
        EXPECT_TRUE(now == expected)
            << "differs from the image's first " << programmed << " bytes, then erased, at byte "
            << first_difference(now, expected);
        // The image larger than the flash was announced before the erase.
        EXPECT_NE(result.terminal.find("zarvik: " + image_path.string() +
                                       " is 4195304 bytes, larger than the 4194304-byte flash: "
                                       "its last 1000 bytes are left out\r\n"),
                  std::string::npos);
    }
    // Dump and verify only read, so the flash is the same and no erase happened.
    if (work == Work::dump || work == Work::verify) {
        EXPECT_TRUE(device.device.flash() == flash);
        EXPECT_EQ(device.device.counters().chip_erases, 0u);
    }
    // No temporary file is left behind.
    EXPECT_EQ(names_in(scratch),
              (std::set<std::string>{"backup.bin", "verified.bin", "image.bin"}));
}

// The "Slow" prefix starts each test's full name, so these runs can be filtered as a group.
INSTANTIATE_TEST_SUITE_P(Slow, InterruptTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(INTERRUPT_CASES)),
                         case_and_build_name<InterruptCase>);

// --- A dump that fails ------------------------------------------------------------------------

class FailedDumpTest : public ZarvikTest<Build> {};

// The device refuses every request after 1000 words: the dump fails after its last try.
TEST_P(FailedDumpTest, LeavesTheFileItWasToReplace) {
    const std::filesystem::path dump_path = scratch / "backup.bin";
    const std::vector<uint8_t> old_backup = random_bytes(FLASH_SIZE, 51);
    write_file(dump_path, old_backup);
    // 31 report requests, then 3000 more at 3 exchanges a word: the device refuses from the 1001st
    // word on.
    device.device.update_faults([](devsim::Faults& f) { f.nak_after = REPORT_REQUESTS + 3000; });

    // With a single try, the first refused word ends the dump.
    ToolRun result = run(at_device({"-r", dump_path.string(), "--tries", "1"}));

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, device.greeting_and_report() +
                              "File Open successed!\nread wait ...\nread flash failed!\n");
    EXPECT_TRUE(read_file(dump_path) == old_backup);
    // Nothing else was left beside the backup.
    EXPECT_EQ(names_in(scratch), std::set<std::string>{"backup.bin"});
}

// Standard output cannot be replaced: the dump is written into it as it comes.
TEST_P(FailedDumpTest, ToStandardOutputIsWrittenInPlace) {
    const std::vector<uint8_t> flash = random_bytes(FLASH_SIZE, 52);
    device.device.write_flash(0, flash);
    device.device.update_faults([](devsim::Faults& f) { f.nak_after = REPORT_REQUESTS + 3000; });

    // The dump's bytes land in the captured standard output between the tool's messages.
    ToolRun result = run(at_device({"-r", "/dev/stdout", "--tries", "1"}));

    EXPECT_EQ(result.status, 1);
    const std::string before =
        device.greeting_and_report() + "File Open successed!\nread wait ...\n";
    const std::string after = "read flash failed!\n";
    ASSERT_TRUE(result.out.starts_with(before) && result.out.ends_with(after)) << result.out;
    // The bytes between the messages, which are the dumped data.
    const std::string dumped =
        result.out.substr(before.size(), result.out.size() - before.size() - after.size());
    EXPECT_GT(dumped.size(), 0u);
    // 1000 good words are 4000 bytes; only a non-empty whole number of KiB is required.
    EXPECT_EQ(dumped.size() % 1024, 0u);
    // The captured output is chars; each is compared as a byte with the flash's prefix.
    EXPECT_TRUE(std::equal(dumped.begin(), dumped.end(), flash.begin(),
                           [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
}

// A file the user may write in a directory where they may create nothing: nothing can be put
// beside it, so it is written in place as it always was (the dump runs, it is not refused).
TEST_P(FailedDumpTest, FileInADirectoryThatTakesNoNewFileIsWrittenInPlace) {
    const std::filesystem::path dump_path = scratch / "shared.bin";
    write_file(dump_path, random_bytes(100, 53));
    // All permission bits except execute, so any user may read and write the file.
    std::filesystem::permissions(
        dump_path, std::filesystem::perms::all &
                       ~(std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                         std::filesystem::perms::others_exec));
    // Others may list and enter the directory but not create in it, so the tool, running as
    // nobody, can write the file but cannot put a new one beside it.
    std::filesystem::permissions(
        scratch, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                     std::filesystem::perms::others_exec);
    const std::vector<uint8_t> flash = random_bytes(FLASH_SIZE, 54);
    device.device.write_flash(0, flash);
    device.device.update_faults([](devsim::Faults& f) { f.nak_after = REPORT_REQUESTS + 3000; });

    ToolRun result = run_binary(tool(), at_device({"-r", dump_path.string(), "--tries", "1"}), 20s,
                                RunAs::nobody);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, device.greeting_and_report() +
                              "File Open successed!\nread wait ...\nread flash failed!\n");
    const std::vector<uint8_t> dumped = read_file(dump_path);
    EXPECT_GT(dumped.size(), 0u);
    // The file now starts with the flash's bytes, written into it in place.
    EXPECT_TRUE(std::equal(dumped.begin(), dumped.end(), flash.begin()));
    EXPECT_EQ(names_in(scratch), std::set<std::string>{"shared.bin"});
}

INSTANTIATE_TEST_SUITE_P(Build, FailedDumpTest, ::testing::ValuesIn(all_builds()), build_name);

// --- Command lines that would lose data or skip asked work --------------------------------------

struct EdgeCase {
    const char* name;
    std::vector<std::string> arguments;  // DIR: the test's directory; DEVICE: -i and -p
    std::string out;                     // REPORT: the greeting and the settings report
    std::string err;
    // The exit status expected; refusals of the command line give 255 in this table.
    int status;
    // Whether the device saw any request, compared with requests > 0.
    bool contacts_device;
};
void PrintTo(const EdgeCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

// The two paths are spelled differently but name one file; the expected message quotes the -w
// spelling.
const std::string SAME_FILE =
    "zarvik: -r and -w name the same file, DIR/./image.bin: the dump would overwrite the image "
    "before it is programmed\n";

// Cases refused before any contact expect no standard output, while NewPortZero prints the report
// first and EmptyImage opens the file before it refuses.
const EdgeCase EDGE_CASES[] = {
    {"DumpAndImageOneFile",
     {"DEVICE", "-r", "DIR/image.bin", "-w", "DIR/./image.bin"},
     "",
     SAME_FILE,
     255,
     false},
    {"EmptyImage",
     {"DEVICE", "-w", "DIR/empty.bin", "--verify", "DIR/empty.bin"},
     "REPORTFile open successed!\n",
     "zarvik: DIR/empty.bin is empty: nothing was erased or programmed\n",
     1,
     true},
    {"VerifyOfMoreThanTheFlash",
     {"DEVICE", "--verify", "DIR/big.bin"},
     "",
     "zarvik: --verify: DIR/big.bin is larger than the 4194304-byte flash\n",
     255,
     false},
    {"VerifyWithTheVersionLine",
     {"DEVICE", "-v", "--verify", "DIR/image.bin"},
     "",
     "zarvik: --verify with -v: the version line ends the run before any flash work\n",
     255,
     false},
    {"PipelineWithoutFlashWork",
     {"DEVICE", "-M", "02:00:00:00:00:01", "--pipeline", "16"},
     "",
     "zarvik: --pipeline without -r, -w or --verify: the run has no flash work for it\n",
     255,
     false},
    {"DevicePortBeyondTheRange",
     {"-i", "127.0.0.1", "-p", "71236"},
     "invalid port: 71236\n",
     "",
     255,
     false},
    {"NewPortZero",
     {"DEVICE", "-I", "127.0.0.2", "-P", "0"},
     "REPORTinvalid port: 0\n",
     "",
     255,
     true},
    {"Help", {"--help"}, std::string(USAGE) + HELP_EXTENSIONS, "", 0, false},
    {"PipelineInHex",
     {"DEVICE", "--pipeline", "0x10", "--verify", "DIR/erased.bin"},
     "REPORT",
     "verify: the flash matches DIR/erased.bin (300 bytes)\n",
     0,
     true},
};

class EdgeCaseTest : public ZarvikTest<std::tuple<Build, EdgeCase>> {};

TEST_P(EdgeCaseTest, RefusedOrDoneAsAsked) {
    const EdgeCase& the_case = std::get<EdgeCase>(GetParam());
    // Random bytes, so a dump written over image.bin would show as a change.
    const std::vector<uint8_t> image = random_bytes(300, 61);
    write_file(scratch / "image.bin", image);
    write_file(scratch / "empty.bin", {});
    // One byte more than the flash.
    write_file(scratch / "big.bin", std::vector<uint8_t>(FLASH_SIZE + 1, 0xFF));
    // 300 erased bytes; PipelineInHex expects them to match the flash of a fresh device.
    write_file(scratch / "erased.bin", std::vector<uint8_t>(300, 0xFF));
    std::vector<std::string> arguments;
    for (const std::string& argument : the_case.arguments) {
        // DEVICE becomes four arguments; DIR is replaced inside any other argument.
        if (argument == "DEVICE") {
            arguments.insert(arguments.end(),
                             {"-i", "127.0.0.1", "-p", std::to_string(device.port())});
        } else {
            arguments.push_back(replaced(argument, "DIR", scratch.string()));
        }
    }

    ToolRun result = run(arguments);

    const std::string report = device.greeting_and_report();
    // REPORT is expanded before DIR in the expected output.
    EXPECT_EQ(result.out,
              replaced(replaced(the_case.out, "REPORT", report), "DIR", scratch.string()));
    EXPECT_EQ(result.err, replaced(the_case.err, "DIR", scratch.string()));
    EXPECT_EQ(result.status, the_case.status);
    EXPECT_EQ(device.device.counters().requests > 0, the_case.contacts_device);
    // Nothing was erased, programmed or moved, and the files are as they were.
    EXPECT_EQ(device.device.counters().chip_erases, 0u);
    // No move to a new address reached the device, e.g. from -I and -P in NewPortZero.
    EXPECT_EQ(device.device.counters().host_resets, 0u);
    // In DumpAndImageOneFile the refused dump must not have overwritten the image.
    EXPECT_TRUE(read_file(scratch / "image.bin") == image);
    EXPECT_EQ(names_in(scratch),
              (std::set<std::string>{"image.bin", "empty.bin", "big.bin", "erased.bin"}));
}

INSTANTIATE_TEST_SUITE_P(Edge, EdgeCaseTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(EDGE_CASES)),
                         case_and_build_name<EdgeCase>);

}  // namespace
