// The bad days, as one table: a device that goes silent, refuses a register, answers late,
// twice or short; a host that holds its settings memory or never finishes a task; a flood of
// stray datagrams; a full disk; an image that cannot be read. Every row runs on both builds and
// checks the exit status, everything the run printed, and what the device holds afterwards: no
// setting and no flash byte may change beyond what the run reports.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <stop_token>
#include <thread>

#include "e2e_fixture.h"

namespace {

using devsim::Faults;

// Requests of a run against a fresh device, counted as the device counts them (the greeting
// is request 1): they place "silent after N" at a chosen step of the run.
constexpr uint64_t GREETING = 1;
// Command, start poll, status hand-back, completion poll, data read, release.
constexpr uint64_t READ_TASK = 6;
constexpr uint64_t AFTER_REPORT = GREETING + 5 * READ_TASK;
constexpr uint64_t ERASE = 4;        // write enable and chip erase, two writes each
constexpr uint64_t STATUS_READ = 3;  // command, control, read-back
constexpr uint64_t DUMP_WORD = 3;    // command, control, read-back
// The loop's write enable, the page's own, head, 31 data writes, tail, one status read.
constexpr uint64_t PAGE = 2 + 2 + 1 + 31 + 1 + STATUS_READ;

// An image of three pages, the last one short.
constexpr size_t SMALL_IMAGE = 2 * PAGE_SIZE + 188;
constexpr unsigned ALL_PAGES = FLASH_SIZE / PAGE_SIZE;
// A dump that stopped somewhere short of the end: the start of the flash, of any length.
constexpr size_t SOME_WORDS = SIZE_MAX;

const std::string TASK_TIMED_OUT = "check_task_done : time out, host busy ! ";
const std::string DUMP_START = "{report}File Open successed!\nread wait ...\n";
const std::string PROGRAM_START = "{report}File open successed!\n";
// Every report read failed and printed its message; the lines show zeros.
const std::string FAILED_REPORT =
    "connect success!\n"
    "read ip failed, not connected\nIP:0.0.0.0\n"
    "read port failed, not connected\nPort:0\n"
    "read mac address failed\nMAC addr:00:00:00:00:00:00\n"
    "read TsPort failed!\nTsport: 0\n"
    "read muticast status failed!\ncheck Multicast status is disable!\n";
const std::string TS_PORT_FAILED = "New Ts port 8000\nwrite TsPort failed!\n";
const std::vector<std::string> TS_PORT_8000 = {"-T", "8000"};
const std::vector<uint8_t> BYTES_OF_8000 = {0x1F, 0x40};

std::string page_line(unsigned page, unsigned size) {
    return "\33[1Aread " + std::to_string(page) + " * " + std::to_string(size) +
           " byte from {image}\n";
}

// The lines on standard error before the second and the third attempt at a unit of flash work.
std::string retries(const std::string& what, const std::string& address, const std::string& why) {
    std::string lines;
    for (int attempt : {2, 3}) {
        lines += what + " at 0x" + address + " failed \\(" + why + "\\); attempt " +
                 std::to_string(attempt) + " of 3\n";
    }
    return lines;
}

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// 20000 a second, for longer than a whole 4 MiB transfer takes.
void flood_of_strays(Faults& faults) {
    faults.flood_per_second = 20000;
    faults.flood_limit = 4'000'000;
}

enum class Match { exact, pattern };  // pattern: an ECMAScript regex over the whole output

struct EepromBytes {
    uint16_t offset;
    std::vector<uint8_t> bytes;
};

// Placeholders in options and expected output: {report} (what a fresh device's run prints up to
// its settings), {port}, {scratch} (the test's directory), {image}, {dump}, {progress} (the
// progress lines of the whole image).
struct FaultRow {
    const char* name;
    std::vector<std::string> options;  // after the device's address
    std::function<void(Faults&)> faults = [](Faults&) {};
    int status = 0;
    std::string out;
    Match match = Match::exact;
    // Standard error, as an ECMAScript regex: the retry lines of the flash work.
    std::string err = "";
    std::vector<EepromBytes> written = {};  // the EEPROM afterwards: as before but for these
    // The flash afterwards: as before, or erased and then the first pages of the image.
    std::optional<unsigned> pages_programmed = {};
    // With -r {dump}: the dump holds the first bytes of the flash (or SOME_WORDS of them);
    // nullopt: it does not exist.
    std::optional<size_t> dump_size = {};
    size_t image_size = SMALL_IMAGE;
    mode_t image_mode = 0644;
    RunAs user = RunAs::caller;
    std::chrono::seconds limit = 40s;
    // Faults switched on once the device has handled this many requests (mid-run).
    std::optional<uint64_t> late_faults_after = {};
    std::function<void(Faults&)> late_faults = [](Faults&) {};
    const char* disabled = nullptr;  // why the row is skipped
    // A device that stays silent costs the tool a one-second time-out per request: such a row
    // counts the requests and the lines, not the seconds (ToolTime::short_waits).
    ToolTime tool_time = ToolTime::short_pauses;
};
void PrintTo(const FaultRow& row, std::ostream* out) {
    *out << row.name;
}

const FaultRow FAULT_ROWS[] = {
    // --- Silence -----------------------------------------------------------------------------
    {.name = "SilentFromTheStart",
     .options = {"-T", "8000", "-r", "{dump}", "-w", "{image}"},
     .faults = [](Faults& f) { f.silent = true; },
     .status = 255,
     .out = "connect failed,check your server ip and port!\n"},
    {.name = "SilentDuringTheReport",
     .options = {},
     .faults = [](Faults& f) { f.silent_after = GREETING + 2 * READ_TASK; },
     .status = 1,
     .out = "connect success!\nIP:127.0.0.1\nPort:{port}\n" + RECEIVE_FAILED +
            "read mac address failed\nMAC addr:00:00:00:00:00:00\n" + RECEIVE_FAILED +
            "read TsPort failed!\nTsport: 0\n" + RECEIVE_FAILED +
            "read muticast status failed!\ncheck Multicast status is disable!\n",
     .tool_time = ToolTime::short_waits},
    // The TS port's task command goes unanswered; the reset then waits out all its polls.
    {.name = "SilentDuringATsPortChangeSlow",
     .options = TS_PORT_8000,
     .faults = [](Faults& f) { f.silent_after = AFTER_REPORT + 2; },
     .status = 1,
     .out = "{report}New Ts port 8000\n" + RECEIVE_FAILED + "write TsPort failed!\n" +
            RECEIVE_FAILED + RECEIVE_FAILED + TASK_TIMED_OUT + RECEIVE_FAILED +
            "reset host failed!\n",
     .limit = 400s,
     .tool_time = ToolTime::short_waits},
    // The erase command went through: the flash is erased, the erase never confirmed.
    {.name = "SilentDuringTheEraseWaitSlow",
     .options = {"-w", "{image}"},
     .faults = [](Faults& f) { f.silent_after = AFTER_REPORT + ERASE; },
     .status = 1,
     .out = PROGRAM_START + repeated(RECEIVE_FAILED + "read status register0  ff\n", 21),
     .pages_programmed = 0,
     .limit = 300s,
     .tool_time = ToolTime::short_waits},
    // Silent at the second data write of page 2: page 1 is in, page 2 never started.
    {.name = "SilentDuringProgramming",
     .options = {"-w", "{image}"},
     .faults = [](Faults& f) { f.silent_after = AFTER_REPORT + ERASE + STATUS_READ + PAGE + 6; },
     .status = 1,
     // Three attempts at the second page, each ended by a write without reply, then the
     // write disable's.
     .out = PROGRAM_START + page_line(1, 256) + page_line(2, 256) + repeated(RECEIVE_FAILED, 4) +
            "write flash failed!\n",
     .err = retries("page program", "000100", "Connection timed out"),
     .pages_programmed = 1,
     .tool_time = ToolTime::short_waits},
    // Silent at the control write of the 101st word: the dump holds the 100 words before it.
    {.name = "SilentDuringTheDump",
     .options = {"-r", "{dump}"},
     .faults = [](Faults& f) { f.silent_after = AFTER_REPORT + 100 * DUMP_WORD + 1; },
     .status = 1,
     // Three attempts at the word; the dump file holds whole blocks read before it: none.
     .out = DUMP_START + repeated(RECEIVE_FAILED, 3) + "read flash failed!\n",
     .err = retries("read", "000190", "Connection timed out"),
     .dump_size = std::nullopt,  // a failed dump creates no file
     .tool_time = ToolTime::short_waits},

    // --- NAK storms on one register ----------------------------------------------------------
    {.name = "NakOnTaskRegDuringTheReport",
     .options = {},
     .faults = [](Faults& f) { f.nak_register = devsim::TASK_REG; },
     .status = 1,
     .out = FAILED_REPORT},
    // The reset's further start poll takes a refused status (zeros) for "started"; its
    // completion poll then runs out.
    {.name = "NakOnTaskRegDuringATsPortChange",
     .options = TS_PORT_8000,
     .faults = [](Faults& f) { f.nak_register = devsim::TASK_REG; },
     .status = 1,
     .out = FAILED_REPORT + TS_PORT_FAILED + TASK_TIMED_OUT + "reset host failed!\n"},
    {.name = "NakOnTaskDataRegDuringATsPortChange",
     .options = TS_PORT_8000,
     .faults = [](Faults& f) { f.nak_register = devsim::TASK_DATA_REG; },
     .status = 1,
     .out = FAILED_REPORT + TS_PORT_FAILED + "reset host failed!\n"},
    // Only the release of each task is refused: the host has carried the write out, but the
    // run cannot know that and says the write failed.
    {.name = "NakOnHostCtrlRegDuringATsPortChange",
     .options = TS_PORT_8000,
     .faults = [](Faults& f) { f.nak_register = devsim::HOST_CTRL_REG; },
     .status = 1,
     .out = FAILED_REPORT + TS_PORT_FAILED + "reset host failed!\n",
     .written = {{devsim::eeprom_layout::TS_PORT, BYTES_OF_8000}}},
    {.name = "NakOnSpiCtrlRegDuringTheDump",
     .options = {"-r", "{dump}"},
     .faults = [](Faults& f) { f.nak_register = devsim::SPI_CTRL_REG; },
     .status = 1,
     .out = DUMP_START + "read flash failed!\n",
     .err = retries("read", "000000", "Connection refused"),
     .dump_size = std::nullopt},  // a failed dump creates no file
    // The erase command is refused: nothing is erased, and the reason is the device's refusal.
    {.name = "NakOnSpiCtrlRegDuringProgramming",
     .options = {"-w", "{image}"},
     .faults = [](Faults& f) { f.nak_register = devsim::SPI_CTRL_REG; },
     .status = 1,
     .out = PROGRAM_START + "erase failed (Connection refused)",
     .err = retries("erase command", "000000", "Connection refused")},
    {.name = "NakOnSpiPageDataRegDuringProgramming",
     .options = {"-w", "{image}"},
     .faults = [](Faults& f) { f.nak_register = devsim::SPI_PAGE_DATA_REG; },
     .status = 1,
     .out = PROGRAM_START + page_line(1, 256) + "write flash failed!\n",
     .err = retries("page program", "000000", "Connection refused"),
     .pages_programmed = 0},

    // --- The device's host -------------------------------------------------------------------
    // The wait line repeats once a second while the host holds the memory: for its first two
    // looks at least, and for about two seconds.
    {.name = "HostHoldsTheSettingsMemory",
     .options = TS_PORT_8000,
     .faults =
         [](Faults& f) {
             f.host_hold_seconds = 2;
             f.host_hold_reads = 2;
         },
     .out = "{report}New Ts port 8000\n(wait\\.\\.\\.\n){2,3}write new TsPort is success!\n",
     .match = Match::pattern,
     .written = {{devsim::eeprom_layout::TS_PORT, BYTES_OF_8000}},
     .tool_time = ToolTime::real},  // the device's seconds, counted in the tool's
    {.name = "TaskNeverStarts",
     .options = TS_PORT_8000,
     .faults = [](Faults& f) { f.task_never_starts = true; },
     .status = 1,
     .out = FAILED_REPORT + TS_PORT_FAILED + "reset host failed!\n"},
    // Five report reads, each waiting out its 200 completion polls.
    {.name = "TaskNeverFinishesSlow",
     .options = {},
     .faults = [](Faults& f) { f.task_never_finishes = true; },
     .status = 1,
     .out = "connect success!\n" + TASK_TIMED_OUT + "read ip failed, not connected\nIP:0.0.0.0\n" +
            TASK_TIMED_OUT + "read port failed, not connected\nPort:0\n" + TASK_TIMED_OUT +
            "read mac address failed\nMAC addr:00:00:00:00:00:00\n" + TASK_TIMED_OUT +
            "read TsPort failed!\nTsport: 0\n" + TASK_TIMED_OUT +
            "read muticast status failed!\ncheck Multicast status is disable!\n",
     .limit = 120s},

    // --- The flash keeps busy ----------------------------------------------------------------
    // Page 2 is programmed but never reported ready: programming goes on, the run fails.
    {.name = "PageBusyThroughAllPolls",
     .options = {"-w", "{image}"},
     .faults = [](Faults& f) { f.busy_page = PAGE_SIZE; },
     .status = 1,
     .out = PROGRAM_START + page_line(1, 256) + page_line(2, 256) +
            "write 16 bit---------------------------------------------register" +
            page_line(3, 188) + "file read over!!\nwrite flash failed!\n",
     .pages_programmed = 3},

    // --- Stray datagrams from another local port ---------------------------------------------
    // The flood starts after the greeting, which would take a stray for the device's answer.
    // The dump reads with requests in flight (twice as fast); the program, one at a time.
    {.name = "StrayFloodDuringAFullDumpSlow",
     .options = {"--pipeline", "32", "-r", "{dump}"},
     .out = DUMP_START + "read flash successed.\n",
     .dump_size = FLASH_SIZE,
     .limit = 900s,
     .late_faults_after = GREETING,
     .late_faults = flood_of_strays},
    {.name = "StrayFloodDuringAFullProgramSlow",
     .options = {"-w", "{image}"},
     .out = PROGRAM_START + "{progress}write flash successed.\n",
     .pages_programmed = ALL_PAGES,
     .image_size = FLASH_SIZE,
     .limit = 900s,
     .late_faults_after = GREETING,
     .late_faults = flood_of_strays},
    // A stray that comes before the device's answer to the greeting is passed over.
    {.name = "StrayBeforeTheGreetingAnswer",
     .options = TS_PORT_8000,
     .faults = [](Faults& f) { f.extra_datagram = devsim::Times::once; },
     .out = "{report}New Ts port 8000\nwrite new TsPort is success!\n",
     .written = {{devsim::eeprom_layout::TS_PORT, BYTES_OF_8000}}},
    // Once greeted, the link hears the device alone.
    {.name = "StrayBeforeEveryReplyAfterTheGreeting",
     .options = TS_PORT_8000,
     .out = "{report}New Ts port 8000\nwrite new TsPort is success!\n",
     .written = {{devsim::eeprom_layout::TS_PORT, BYTES_OF_8000}},
     .late_faults_after = GREETING,
     .late_faults = [](Faults& f) { f.extra_datagram = devsim::Times::always; }},

    // --- Late, duplicated, cut and long replies ----------------------------------------------
    // The IP's data read times out; its late reply must not pass for the next one.
    {.name = "LateReplyDuringTheReport",
     .options = {},
     .faults =
         [](Faults& f) {
             f.delay_ms = 1500;
             f.delay_request = GREETING + 5;
         },
     .status = 1,
     .out = "connect success!\nread ip failed, not connected\nIP:0.0.0.0\nPort:{port}\n"
            "MAC addr:02:5a:52:56:49:4b\nTsport: 1234\ncheck Multicast status is disable!\n"},
    {.name = "LateRepliesDuringTheDump",
     .options = {"-r", "{dump}"},
     .faults =
         [](Faults& f) {
             f.delay_ms = 1500;
             f.delay_register = devsim::SPI_CTRL_REG;
         },
     .status = 1,
     // Each attempt's control write or read-back goes unanswered within its second. The late
     // replies to one attempt come during the next, and the identical ones (the same control
     // write, the same word read again) may stand in for that attempt's own: some words are
     // read at the second or third attempt before one fails all three. The failed dump leaves
     // no file.
     .out = DUMP_START + "(" + RECEIVE_FAILED + ")+read flash failed!\n",
     .match = Match::pattern,
     .err = "(read at 0x[0-9a-f]{6} failed \\(Connection timed out\\); attempt [23] of 3\n)+",
     .dump_size = std::nullopt,  // a failed dump creates no file
     .limit = 120s},
    // A duplicate that arrives after the next request went out passes for that request's
    // reply: nothing in a reply tells which request it answers. What holds whatever the timing:
    // the change is made and reported, the status says so.
    {.name = "DuplicatedReplies",
     .options = TS_PORT_8000,
     .faults = [](Faults& f) { f.duplicate_reply = devsim::Times::always; },
     .out = "connect success!\n([^\n]*\n){5,6}New Ts port 8000\nwrite new TsPort is success!\n",
     .match = Match::pattern,
     .written = {{devsim::eeprom_layout::TS_PORT, BYTES_OF_8000}}},
    {.name = "DuplicatedRepliesReportTheSettings",
     .options = TS_PORT_8000,
     .faults = [](Faults& f) { f.duplicate_reply = devsim::Times::always; },
     .out = "{report}New Ts port 8000\nwrite new TsPort is success!\n",
     .written = {{devsim::eeprom_layout::TS_PORT, BYTES_OF_8000}}},
    // Cut before the value: the greeting's answer is cut too, so the run stops there.
    {.name = "TruncatedReplies",
     .options = TS_PORT_8000,
     .faults = [](Faults& f) { f.truncate_reply_to = 3; },
     .status = 255,
     .out = "connect failed,check your server ip and port!\n"},
    // Cut from the 200th word on: the mark is there, the value bytes are not.
    {.name = "TruncatedRepliesDuringTheDump",
     .options = {"-r", "{dump}"},
     .status = 1,
     // A reply cut before its echo is passed over like a stray: each attempt waits out the
     // second of its first exchange (a write prints its message, a read-back none).
     .out = DUMP_START + "(" + RECEIVE_FAILED + "){2,3}read flash failed!\n",
     .match = Match::pattern,
     .err = retries("read", "[0-9a-f]{6}", "Connection timed out"),
     .dump_size = std::nullopt,  // a failed dump creates no file
     .limit = 120s,
     .late_faults_after = AFTER_REPORT + 200 * DUMP_WORD,
     .late_faults = [](Faults& f) { f.truncate_reply_to = 3; }},
    {.name = "LongReplies",
     .options = TS_PORT_8000,
     .faults = [](Faults& f) { f.long_reply = devsim::Times::always; },
     .out = "{report}New Ts port 8000\nwrite new TsPort is success!\n",
     .written = {{devsim::eeprom_layout::TS_PORT, BYTES_OF_8000}}},

    // --- Files -------------------------------------------------------------------------------
    {.name = "DumpToAFullDisk",
     .options = {"-r", "/dev/full"},
     .status = 1,
     .out = DUMP_START + "read flash failed!\n",
     .err = "zarvik: cannot write /dev/full: No space left on device; /dev/full holds only the "
            "bytes written\n"},
    {.name = "ImageIsADirectory",
     .options = {"-w", "{scratch}"},
     .status = 1,
     .out = "{report}errno open file!\n"},
    {.name = "ImageWithoutReadPermission",
     .options = {"-w", "{image}"},
     .status = 1,
     .out = "{report}errno open file!\n",
     .image_mode = 0200,
     .user = RunAs::nobody},
    {.name = "ImageThatDoesNotExist",
     .options = {"-w", "{scratch}/missing.bin"},
     .status = 1,
     .out = "{report}errno open file!\n"},
};

bool is_slow(const FaultRow& row) {
    return std::string(row.name).find("Slow") != std::string::npos;
}

std::vector<FaultRow> rows_that_are(bool slow) {
    std::vector<FaultRow> rows;
    for (const FaultRow& row : FAULT_ROWS) {
        if (is_slow(row) == slow) rows.push_back(row);
    }
    return rows;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

std::string escape_for_regex(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Offset of the first byte where two byte strings differ, for a readable failure.
size_t first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
}

// Switches faults on once the device has handled a number of requests, while the run goes on.
class LateFaults {
  public:
    LateFaults(devsim::Device& device, const FaultRow& row) {
        if (!row.late_faults_after) return;
        watcher_ = std::jthread([&device, &row](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (device.counters().requests >= *row.late_faults_after) {
                    device.update_faults(row.late_faults);
                    return;
                }
                std::this_thread::sleep_for(100us);
            }
        });
    }

  private:
    std::jthread watcher_;
};

class FaultMatrixTest : public ZarvikTest<std::tuple<Build, FaultRow>> {
  protected:
    const FaultRow& row() const { return std::get<FaultRow>(GetParam()); }

    std::filesystem::path image_path() const { return scratch / "image.bin"; }
    std::filesystem::path dump_path() const { return scratch / "dump.bin"; }
    bool dumps_to_file() const {
        return std::find(row().options.begin(), row().options.end(), "{dump}") !=
               row().options.end();
    }

    // A flash of random bytes, so an erase or a stray page shows; the image, where one is asked.
    void arrange() {
        device.device.write_flash(0, random_bytes(FLASH_SIZE, 77));
        image = random_bytes(row().image_size, 78);
        write_file(image_path(), image);
        std::filesystem::permissions(image_path(),
                                     static_cast<std::filesystem::perms>(row().image_mode));
        Faults faults;
        row().faults(faults);
        device.device.set_faults(faults);
    }

    std::string expand(std::string text, bool for_regex = false) const {
        auto literal = [&](const std::string& value) {
            return for_regex ? escape_for_regex(value) : value;
        };
        replace_all(text, "{report}", literal(device.greeting_and_report()));
        replace_all(text, "{port}", std::to_string(device.port()));
        replace_all(text, "{progress}", literal(progress_lines()));
        replace_all(text, "{image}", literal(image_path().string()));
        replace_all(text, "{dump}", literal(dump_path().string()));
        replace_all(text, "{scratch}", literal(scratch.string()));
        return text;
    }

    std::string progress_lines() const {
        std::string lines;
        const size_t programmed = std::min<size_t>(image.size(), FLASH_SIZE);
        for (size_t done = 0; done < programmed; done += PAGE_SIZE) {
            const size_t size = std::min<size_t>(PAGE_SIZE, programmed - done);
            lines += progress_line(done / PAGE_SIZE + 1, size, image_path().string());
        }
        return lines;
    }

    std::vector<uint8_t> expected_flash(const std::vector<uint8_t>& before) const {
        if (!row().pages_programmed) return before;
        std::vector<uint8_t> flash(FLASH_SIZE, 0xFF);
        const size_t programmed =
            std::min({image.size(), size_t{*row().pages_programmed} * PAGE_SIZE, FLASH_SIZE});
        std::copy_n(image.begin(), programmed, flash.begin());
        return flash;
    }

    devsim::Eeprom expected_eeprom(devsim::Eeprom eeprom) const {
        for (const EepromBytes& change : row().written) {
            std::copy(change.bytes.begin(), change.bytes.end(), eeprom.begin() + change.offset);
        }
        return eeprom;
    }

    std::vector<uint8_t> image;
};

TEST_P(FaultMatrixTest, StatusOutputAndDeviceStateTellTheTruth) {
    if (row().disabled != nullptr) GTEST_SKIP() << row().disabled;
    arrange();
    const devsim::Eeprom eeprom_before = device.device.eeprom();
    const std::vector<uint8_t> flash_before = device.device.flash();
    std::vector<std::string> options = device.address_options();
    for (const std::string& option : row().options) options.push_back(expand(option));

    tool_time = row().tool_time;
    ToolRun result;
    {
        LateFaults late_faults(device.device, row());
        result = run_binary(tool(), options, row().limit, row().user);
    }

    EXPECT_FALSE(result.timed_out) << "killed after " << row().limit.count() << " s";
    EXPECT_EQ(result.status, row().status);
    if (row().match == Match::exact) {
        EXPECT_EQ(result.out, expand(row().out));
    } else {
        EXPECT_TRUE(std::regex_match(result.out, std::regex(expand(row().out, true))))
            << result.out;
    }
    EXPECT_TRUE(std::regex_match(result.err, std::regex(row().err))) << result.err;
    EXPECT_EQ(device.device.eeprom(), expected_eeprom(eeprom_before));
    const std::vector<uint8_t> flash = device.device.flash();
    const std::vector<uint8_t> flash_expected = expected_flash(flash_before);
    EXPECT_TRUE(flash == flash_expected)
        << "the flash differs from byte " << first_difference(flash, flash_expected);
    if (dumps_to_file()) {
        ASSERT_EQ(std::filesystem::exists(dump_path()), row().dump_size.has_value());
        if (row().dump_size) {
            const std::vector<uint8_t> dump = read_file(dump_path());
            size_t size = *row().dump_size;
            if (size == SOME_WORDS) {
                EXPECT_LT(dump.size(), FLASH_SIZE) << "the dump did not stop";
                size = std::min<size_t>(dump.size(), FLASH_SIZE);
            }
            const std::vector<uint8_t> flash_start(flash.begin(), flash.begin() + size);
            EXPECT_TRUE(dump == flash_start) << dump.size() << " bytes dumped, differing from byte "
                                             << first_difference(dump, flash_start);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fast, FaultMatrixTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(rows_that_are(false))),
                         case_and_build_name<FaultRow>);
INSTANTIATE_TEST_SUITE_P(Slow, FaultMatrixTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(rows_that_are(true))),
                         case_and_build_name<FaultRow>);

}  // namespace
