// Flash work through a network that loses, delays and duplicates datagrams, and a device that
// loses a write enable, keeps a page or dies: each unit of work is tried again as often as
// asked, one line on standard error per retry, and what the run reports is what the flash holds.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <regex>

#include "e2e_fixture.h"

namespace {

using devsim::Faults;
using devsim::NetworkImpairments;

constexpr uint64_t WORD_REQUESTS = 3;  // command, control, read-back

const std::string DUMP_START = "File Open successed!\nread wait ...\n";
const std::string DUMP_DONE = "read flash successed.\n";
const std::string PROGRAM_START = "File open successed!\n";
const std::string PROGRAM_DONE = "file read over!!\nwrite flash successed.\n";

// The request number of the read-back of a dump's or a verify's word.
constexpr uint64_t read_back_request(uint64_t word) {
    return REPORT_REQUESTS + WORD_REQUESTS * word + 3;
}

std::string hex_address(uint32_t address) {
    char text[16];
    snprintf(text, sizeof text, "0x%06x", address);
    return text;
}

std::string retry_line(const std::string& what, uint32_t address, int attempt) {
    return what + " at " + hex_address(address) + " failed (Connection timed out); attempt " +
           std::to_string(attempt) + " of 3\n";
}

uint64_t datagrams_lost(const devsim::NetworkCounters& counters) {
    return counters.requests_dropped + counters.replies_dropped;
}

class NetworkTest : public ZarvikTest<Build> {
  protected:
    std::filesystem::path image_path() const { return scratch / "image.bin"; }
    std::filesystem::path dump_path() const { return scratch / "dump.bin"; }

    std::vector<uint8_t> write_image(size_t size, uint32_t seed) {
        std::vector<uint8_t> image = random_bytes(size, seed);
        write_file(image_path(), image);
        return image;
    }

    std::string program_output(size_t image_size) const {
        return device.greeting_and_report() + PROGRAM_START +
               page_lines(image_size, image_path().string()) +
               (image_size < FLASH_SIZE ? PROGRAM_DONE : "write flash successed.\n");
    }

    void expect_flash(const std::vector<uint8_t>& expected) {
        const std::vector<uint8_t> flash = device.device.flash();
        EXPECT_TRUE(flash == expected) << "the flash differs from what it should hold at byte "
                                       << first_difference(flash, expected);
    }

    void expect_dump_of_flash() {
        const std::vector<uint8_t> dump = read_file(dump_path());
        const std::vector<uint8_t> flash = device.device.flash();
        EXPECT_TRUE(dump == flash) << dump.size() << " bytes dumped, differing from byte "
                                   << first_difference(dump, flash);
    }
};

// --- A write enable that never reached the device ----------------------------------------

// Write enables counted as the device counts them: the erase's is the first; then each page
// has two, the loop's and the page's own.
constexpr uint64_t loop_write_enable(unsigned page) {
    return 2 * page;
}
constexpr uint64_t own_write_enable(unsigned page) {
    return 2 * page + 1;
}

constexpr size_t SMALL_IMAGE = 2 * PAGE_SIZE + 188;

struct DroppedWriteEnableCase {
    const char* name;
    uint64_t write_enable;
    std::vector<std::string> options;
    int status;
    std::string out;  // after the report; {pN} is the progress line of page N
    std::string err;
    std::optional<unsigned> pages_in_flash;  // erased, then this many pages; nullopt: unchanged
};
void PrintTo(const DroppedWriteEnableCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

const DroppedWriteEnableCase DROPPED_WRITE_ENABLE_CASES[] = {
    // Nothing erased: the erase command never went out without its write enable.
    {"BeforeTheEraseStrict",
     1,
     {"--tries", "1"},
     1,
     PROGRAM_START + RECEIVE_FAILED + "erase failed (Connection timed out)",
     "",
     std::nullopt},
    {"BeforeTheEraseTriedAgain",
     1,
     {},
     0,
     PROGRAM_START + RECEIVE_FAILED + "{p1}{p2}{p3}" + PROGRAM_DONE,
     retry_line("erase command", 0, 2),
     3},
    // A chip that missed its write enable ignores the page and reports ready: unchecked, the
    // page would pass for programmed with the erased bytes left in place.
    {"LoopsBeforeThePageStrict",
     loop_write_enable(2),
     {"--tries", "1"},
     1,
     PROGRAM_START + "{p1}" + RECEIVE_FAILED + "{p2}write flash failed!\n",
     "",
     1},
    {"PagesOwnTriedAgain",
     own_write_enable(2),
     {},
     0,
     PROGRAM_START + "{p1}{p2}" + RECEIVE_FAILED + "{p3}" + PROGRAM_DONE,
     retry_line("page program", PAGE_SIZE, 2),
     3},
};

class DroppedWriteEnableTest : public ZarvikTest<std::tuple<Build, DroppedWriteEnableCase>> {};

TEST_P(DroppedWriteEnableTest, TheRunReportsWhatTheFlashHolds) {
    const DroppedWriteEnableCase& the_case = std::get<DroppedWriteEnableCase>(GetParam());
    const std::filesystem::path image_path = scratch / "image.bin";
    const std::vector<uint8_t> image = random_bytes(SMALL_IMAGE, 51);
    write_file(image_path, image);
    device.device.write_flash(0, random_bytes(FLASH_SIZE, 52));
    const std::vector<uint8_t> flash_before = device.device.flash();
    device.device.set_faults({.drop_write_enable_number = the_case.write_enable});
    std::vector<std::string> options = the_case.options;
    options.insert(options.end(), {"-w", image_path.string()});

    ToolRun result = run(at_device(options), 60s);

    std::string out = device.greeting_and_report() + the_case.out;
    for (unsigned page = 1; page <= 3; ++page) {
        const std::string mark = "{p" + std::to_string(page) + "}";
        const size_t at = out.find(mark);
        if (at != std::string::npos) {
            out.replace(at, mark.size(), page_lines(SMALL_IMAGE, image_path.string(), page, page));
        }
    }
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, the_case.err);
    EXPECT_EQ(result.status, the_case.status);
    EXPECT_EQ(device.device.counters().write_enables_dropped, 1u);
    std::vector<uint8_t> expected = flash_before;
    if (the_case.pages_in_flash) {
        const size_t size = std::min<size_t>(image.size(), *the_case.pages_in_flash * PAGE_SIZE);
        expected = erased_then(std::vector<uint8_t>(image.begin(), image.begin() + size));
    }
    const std::vector<uint8_t> flash = device.device.flash();
    EXPECT_TRUE(flash == expected)
        << "the flash differs at byte " << first_difference(flash, expected);
    EXPECT_TRUE(device.device.refusals().empty()) << refusal_kinds(device.device.refusals());
}

INSTANTIATE_TEST_SUITE_P(Slow, DroppedWriteEnableTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(DROPPED_WRITE_ENABLE_CASES)),
                         case_and_build_name<DroppedWriteEnableCase>);

// --- Losses over a long transfer -----------------------------------------------------------

// Every lost datagram costs its unit one more attempt and one line on standard error; with
// losses this far apart, no unit loses two, and none falls where no retry is made (the report,
// the status checks after the erase, the closing write disable). A quarter of the flash, one
// request at a time, meets some thirty losses each way; the whole flash's bytes are the
// round trip's subject.
constexpr size_t DROPS_SPAN = FLASH_SIZE / 4;

TEST_P(NetworkTest, ProgramAndVerifyThroughPeriodicDrops) {
    const NetworkImpairments drops{.drop_every = 50000};
    // The losses are counted here, not the seconds they cost.
    tool_time = ToolTime::short_waits;
    device.device.fill_flash(0x00);  // only an erase and a program make it the image
    const std::vector<uint8_t> image = write_image(DROPS_SPAN, 61);

    device.server->set_network(drops);
    ToolRun programmed = run(at_device({"-w", image_path().string()}), WHOLE_FLASH_LIMIT);
    const uint64_t program_losses = datagrams_lost(device.server->network_counters());

    EXPECT_EQ(programmed.status, 0);
    EXPECT_EQ(without_loss_lines(programmed.out), program_output(DROPS_SPAN));
    EXPECT_EQ(count_retry_lines(programmed.err), lines_of(programmed.err).size()) << programmed.err;
    EXPECT_GE(count_retry_lines(programmed.err), program_losses);
    EXPECT_LE(count_retry_lines(programmed.err), program_losses + 3);
    expect_flash(erased_then(image));
    EXPECT_TRUE(device.device.refusals().empty()) << refusal_kinds(device.device.refusals());

    device.server->set_network(drops);
    ToolRun verified = run(at_device({"--verify", image_path().string()}), WHOLE_FLASH_LIMIT);
    const uint64_t verify_losses =
        datagrams_lost(device.server->network_counters()) - program_losses;

    EXPECT_EQ(verified.status, 0);
    EXPECT_EQ(without_loss_lines(verified.out), device.greeting_and_report());
    EXPECT_EQ(count_retry_lines(verified.err) + 1, lines_of(verified.err).size()) << verified.err;
    EXPECT_TRUE(verified.err.ends_with(verify_matches_line(image_path(), image.size())))
        << verified.err;
    // Each loss costs a retry; a reply slowed past its (shortened) time-out on a loaded machine
    // one more.
    EXPECT_GE(count_retry_lines(verified.err), verify_losses);
    EXPECT_LE(count_retry_lines(verified.err), verify_losses + 3);
    record_figure("program_seconds", programmed.elapsed.count());
    record_figure("program_datagrams_lost", program_losses);
    record_figure("verify_seconds", verified.elapsed.count());
    record_figure("verify_datagrams_lost", verify_losses);
}

// --- Random loss -------------------------------------------------------------------------

// Losses at random places: in a page, in the verify, in a status check after the erase, in the
// closing write disable. Rates that cost some ten lost seconds, then a few. The dump reads with
// requests in flight, at twice the speed: its bytes are the check here, and the lock-step
// read's losses are counted above.
TEST_P(NetworkTest, SoakThroughRandomLoss) {
    const std::vector<uint8_t> image = write_image(256 * 1024, 71);
    device.device.write_flash(0, random_bytes(FLASH_SIZE, 72));

    device.server->set_network({.loss_rate = 2e-5, .seed = 11});
    ToolRun programmed =
        run(at_device({"-w", image_path().string(), "--verify", image_path().string()}), 300s);
    const uint64_t program_losses = datagrams_lost(device.server->network_counters());

    EXPECT_EQ(programmed.status, 0);
    EXPECT_EQ(without_loss_lines(programmed.out), program_output(image.size()));
    EXPECT_TRUE(programmed.err.ends_with(verify_matches_line(image_path(), image.size())))
        << programmed.err;
    EXPECT_EQ(count_retry_lines(programmed.err) + 1, lines_of(programmed.err).size())
        << programmed.err;
    expect_flash(erased_then(image));

    device.server->set_network({.loss_rate = 5e-7, .seed = 12});
    ToolRun dumped =
        run(at_device({"--pipeline", "32", "-r", dump_path().string()}), WHOLE_FLASH_LIMIT);
    const uint64_t dump_losses = datagrams_lost(device.server->network_counters()) - program_losses;

    EXPECT_EQ(dumped.status, 0);
    EXPECT_EQ(without_loss_lines(dumped.out),
              device.greeting_and_report() + DUMP_START + DUMP_DONE);
    EXPECT_EQ(count_retry_lines(dumped.err), lines_of(dumped.err).size()) << dumped.err;
    expect_dump_of_flash();
    record_figure("program_and_verify_seconds", programmed.elapsed.count());
    record_figure("program_and_verify_datagrams_lost", program_losses);
    record_figure("program_and_verify_retries", count_retry_lines(programmed.err));
    record_figure("dump_seconds", dumped.elapsed.count());
    record_figure("dump_datagrams_lost", dump_losses);
    record_figure("dump_retries", count_retry_lines(dumped.err));
    // A page tried again after a loss in its middle starts anew while the lost attempt's page
    // is still open: the device drops that one and says so.
    record_refusals(device.device);
}

INSTANTIATE_TEST_SUITE_P(Slow, NetworkTest, ::testing::ValuesIn(all_builds()), build_name);

// --- One try only ------------------------------------------------------------------------

// With --tries 1 a lost datagram ends the dump as it always did, and the failed exchange is the
// last one the tool sent. Datagrams are counted two an exchange from the greeting on: an even
// count loses a reply, an odd one a request.
struct StrictCase {
    const char* name;
    uint64_t drop_every;
    std::string messages;  // printed by the failed exchange itself
};
void PrintTo(const StrictCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

const StrictCase STRICT_CASES[] = {
    {"ReadBackReplyLost", 200000, ""},
    {"CommandRequestLost", 200001, RECEIVE_FAILED},
};

class StrictTest : public ZarvikTest<std::tuple<Build, StrictCase>> {};

TEST_P(StrictTest, DumpEndsAtTheFirstLoss) {
    const StrictCase& the_case = std::get<StrictCase>(GetParam());
    const std::filesystem::path dump_path = scratch / "dump.bin";
    device.device.write_flash(0, random_bytes(FLASH_SIZE, 81));
    device.server->set_network({.drop_every = the_case.drop_every});

    ToolRun result = run(at_device({"--tries", "1", "-r", dump_path.string()}), 60s);

    EXPECT_EQ(result.out, device.greeting_and_report() + DUMP_START + the_case.messages +
                              "read flash failed!\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
    const uint64_t exchanges_sent =
        device.device.counters().requests + device.server->network_counters().requests_dropped;
    EXPECT_EQ(exchanges_sent, (the_case.drop_every + 1) / 2);
    const std::vector<uint8_t> dump = read_file(dump_path);
    const std::vector<uint8_t> flash = device.device.flash();
    EXPECT_LT(dump.size(), flash.size());
    EXPECT_TRUE(std::equal(dump.begin(), dump.end(), flash.begin())) << "not the flash's start";
}

INSTANTIATE_TEST_SUITE_P(Fast, StrictTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(STRICT_CASES)),
                         case_and_build_name<StrictCase>);

// --- A device that dies ------------------------------------------------------------------

// Silent for good in the middle of the work: the unit's three attempts wait out a second each
// (programming adds the closing write disable's), then the run ends with its failure.
struct DeadDeviceCase {
    const char* name;
    bool programs;
    std::vector<std::string> options;
};
void PrintTo(const DeadDeviceCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

const DeadDeviceCase DEAD_DEVICE_CASES[] = {
    {"InADump", false, {}},
    {"InAPipelinedDump", false, {"--pipeline", "32"}},
    {"InProgramming", true, {}},
    {"InPipelinedProgramming", true, {"--pipeline", "32"}},
};

class DeadDeviceTest : public ZarvikTest<std::tuple<Build, DeadDeviceCase>> {};

TEST_P(DeadDeviceTest, RunEndsWithinSecondsOfTheSilence) {
    const DeadDeviceCase& the_case = std::get<DeadDeviceCase>(GetParam());
    const std::filesystem::path image_path = scratch / "image.bin";
    write_file(image_path, random_bytes(512 * 1024, 91));
    std::vector<std::string> options = the_case.options;
    options.insert(options.end(),
                   {the_case.programs ? "-w" : "-r",
                    the_case.programs ? image_path.string() : (scratch / "dump.bin").string()});
    std::optional<std::chrono::steady_clock::time_point> silent_since;

    ToolRun result = run_watched(at_device(options), 120s, [&](std::stop_token stop, pid_t) {
        const bool reached = wait_until(stop, [&] {
            const devsim::Counters counters = device.device.counters();
            return the_case.programs ? counters.pages_programmed >= 100
                                     : counters.requests >= REPORT_REQUESTS + 30000;
        });
        if (!reached) return;
        device.device.update_faults([](Faults& faults) { faults.silent = true; });
        silent_since = std::chrono::steady_clock::now();
    });
    const auto ended = std::chrono::steady_clock::now();

    ASSERT_TRUE(silent_since.has_value()) << "the run ended before the device fell silent";
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(
        result.out.ends_with(the_case.programs ? "write flash failed!\n" : "read flash failed!\n"))
        << result.out;
    const std::vector<std::string> err = lines_of(result.err);
    ASSERT_EQ(err.size(), 2u) << result.err;
    EXPECT_TRUE(is_retry_line(err[0]) && err[0].ends_with("attempt 2 of 3")) << err[0];
    EXPECT_TRUE(is_retry_line(err[1]) && err[1].ends_with("attempt 3 of 3")) << err[1];
    const double seconds = std::chrono::duration<double>(ended - *silent_since).count();
    EXPECT_LT(seconds, 8.0);
    record_figure("seconds_after_silence", seconds);
}

bool programs(const DeadDeviceCase& the_case) {
    return the_case.programs;
}

template <class Case, size_t N>
std::vector<Case> cases_where(const Case (&all)[N], bool (*wanted)(const Case&), bool value) {
    std::vector<Case> cases;
    for (const Case& the_case : all) {
        if (wanted(the_case) == value) cases.push_back(the_case);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Fast, DeadDeviceTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(cases_where(DEAD_DEVICE_CASES,
                                                                            programs, false))),
                         case_and_build_name<DeadDeviceCase>);
INSTANTIATE_TEST_SUITE_P(Slow, DeadDeviceTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(cases_where(DEAD_DEVICE_CASES,
                                                                            programs, true))),
                         case_and_build_name<DeadDeviceCase>);

// --- Verify ------------------------------------------------------------------------------

struct VerifyCase {
    const char* name;
    size_t image_size;
    std::vector<std::string> options;           // before --verify; {image} is the image's path
    std::optional<uint32_t> flipped_byte = {};  // the flash holds the image but for this byte
    std::optional<uint32_t> dropped_page = {};  // a program of this page is not stored
};
void PrintTo(const VerifyCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

bool programs(const VerifyCase& the_case) {
    return !the_case.options.empty() && the_case.options[0] == "-w";
}

const VerifyCase VERIFY_CASES[] = {
    {.name = "MatchingFlash", .image_size = 256 * 1024, .options = {}},
    {.name = "MatchingFlashPipelined", .image_size = 256 * 1024, .options = {"--pipeline", "32"}},
    {.name = "OneByteDiffers", .image_size = 256 * 1024, .options = {}, .flipped_byte = 0x12345},
    // A file that ends inside a word: only its own bytes are compared.
    {.name = "ShortFileWithItsLastByteDifferent",
     .image_size = 1001,
     .options = {},
     .flipped_byte = 1000},
    {.name = "EmptyFile", .image_size = 0, .options = {}},
    // The device answers the page's program but keeps the erased bytes.
    {.name = "PageNotStoredWhileProgramming",
     .image_size = 64 * 1024,
     .options = {"-w", "{image}"},
     .dropped_page = 37 * PAGE_SIZE},
};

class VerifyTest : public ZarvikTest<std::tuple<Build, VerifyCase>> {};

// Where and how often the flash differs from the image's bytes, as the verify line says it.
std::string verify_line(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& image,
                        const std::filesystem::path& image_path) {
    size_t differing = 0;
    size_t first = 0;
    for (size_t i = 0; i < image.size(); ++i) {
        if (flash[i] != image[i] && differing++ == 0) first = i;
    }
    if (differing == 0) return verify_matches_line(image_path, image.size());
    return "verify: the flash differs from " + image_path.string() + ": first at " +
           hex_address(static_cast<uint32_t>(first)) + ", " + std::to_string(differing) + " of " +
           std::to_string(image.size()) + " bytes differ\n";
}

TEST_P(VerifyTest, ComparesTheFlashWithTheFile) {
    const VerifyCase& the_case = std::get<VerifyCase>(GetParam());
    const std::filesystem::path image_path = scratch / "image.bin";
    const std::vector<uint8_t> image = random_bytes(the_case.image_size, 101);
    write_file(image_path, image);
    std::vector<uint8_t> flash = random_bytes(FLASH_SIZE, 102);
    if (!programs(the_case)) std::copy(image.begin(), image.end(), flash.begin());
    if (the_case.flipped_byte) flash[*the_case.flipped_byte] ^= 0x5a;
    device.device.write_flash(0, flash);
    device.device.set_faults({.drop_page = the_case.dropped_page});
    std::vector<std::string> options = the_case.options;
    for (std::string& option : options) {
        if (option == "{image}") option = image_path.string();
    }
    options.insert(options.end(), {"--verify", image_path.string()});

    ToolRun result = run(at_device(options), 60s);

    const std::vector<uint8_t> flash_after = device.device.flash();
    const std::string line = verify_line(flash_after, image, image_path);
    const bool matches = line.starts_with("verify: the flash matches");
    EXPECT_EQ(result.status, matches ? 0 : 1);
    EXPECT_EQ(matches, !the_case.flipped_byte && !the_case.dropped_page);
    if (the_case.flipped_byte) {
        EXPECT_NE(line.find("first at " + hex_address(*the_case.flipped_byte) + ", 1 of "),
                  std::string::npos)
            << line;
    }
    if (the_case.dropped_page) {
        const std::vector<uint8_t> page(image.begin() + *the_case.dropped_page,
                                        image.begin() + *the_case.dropped_page + PAGE_SIZE);
        const size_t first_kept = first_difference(page, std::vector<uint8_t>(PAGE_SIZE, 0xFF));
        EXPECT_NE(line.find("first at " + hex_address(*the_case.dropped_page + first_kept)),
                  std::string::npos)
            << line;
        EXPECT_EQ(result.out, device.greeting_and_report() + PROGRAM_START +
                                  page_lines(image.size(), image_path.string()) + PROGRAM_DONE);
    } else {
        // The flash is only read: no erase, no page, no write enable.
        EXPECT_EQ(result.out, device.greeting_and_report());
        EXPECT_EQ(device.device.counters().chip_erases, 0u);
        EXPECT_EQ(device.device.counters().pages_programmed, 0u);
        EXPECT_EQ(device.device.counters().write_enable_commands, 0u);
        EXPECT_TRUE(flash_after == flash);
    }
    EXPECT_EQ(result.err, line);
}

INSTANTIATE_TEST_SUITE_P(Fast, VerifyTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(cases_where(VERIFY_CASES, programs,
                                                                            false))),
                         case_and_build_name<VerifyCase>);
INSTANTIATE_TEST_SUITE_P(Slow, VerifyTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(cases_where(VERIFY_CASES, programs,
                                                                            true))),
                         case_and_build_name<VerifyCase>);

// --- Late and duplicated replies ---------------------------------------------------------

// A read's reply that no request took may be the true reply to a read that took another one
// for its own; the word is read again, and the result is exact.
constexpr uint64_t LATE_WORD = 20000;
constexpr size_t REPLY_CASE_SIZE = 256 * 1024;

struct ReplyCase {
    const char* name;
    bool dumps;  // the whole flash, else --verify of its first 256 KiB
    std::vector<std::string> options;
    Faults faults = {};
    NetworkImpairments network = {};
    std::string retries;  // the retry lines on standard error, an ECMAScript regex
};
void PrintTo(const ReplyCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

bool dumps(const ReplyCase& the_case) {
    return the_case.dumps;
}

// A read-back's reply 1.3 s late while the device goes on serving: its word's read times out
// once, and the late reply turns up in the middle of later words.
const Faults LATE_READ_BACK = {.delay_ms = 1300, .delay_request = read_back_request(LATE_WORD)};
const std::string LATE_WORD_RETRY = "read at " + hex_address(LATE_WORD * 4) +
                                    " failed \\(Connection timed out\\); attempt 2 of 3\n";
// Words read again for duplicates move the delayed request to another word.
const std::string SOME_WORD_RETRY =
    "read at 0x[0-9a-f]{6} failed \\(Connection timed out\\); attempt 2 of 3\n";
const std::string SOME_WORD_LOST =
    "read at 0x[0-9a-f]{6} lost \\((order|timer)\\); attempt 2 of 3\n";

const ReplyCase REPLY_CASES[] = {
    // Duplicates too, their copies 50 to 200 us after the reply: several exchanges later on
    // loopback, where a copy of a read-back's reply echoes the next read-backs as well.
    {.name = "LateReadBackAndDuplicatesInAWholeFlashDump",
     .dumps = true,
     .options = {},
     .faults = LATE_READ_BACK,
     .network = {.duplicate_rate = 0.01, .seed = 5},
     .retries = SOME_WORD_RETRY},
    {.name = "LateReadBackInAVerify",
     .dumps = false,
     .options = {},
     .faults = LATE_READ_BACK,
     .retries = LATE_WORD_RETRY},
    // The window is taken back from the first word it could not confirm.
    // The later words' replies show the late one lost at once: no second's wait.
    {.name = "LateReadBackInAPipelinedVerify",
     .dumps = false,
     .options = {"--pipeline", "32"},
     .faults = LATE_READ_BACK,
     .retries = "(" + SOME_WORD_LOST + ")+"},
};

class ReplyTest : public ZarvikTest<std::tuple<Build, ReplyCase>> {};

TEST_P(ReplyTest, ResultIsExact) {
    const ReplyCase& the_case = std::get<ReplyCase>(GetParam());
    const std::filesystem::path image_path = scratch / "image.bin";
    const std::filesystem::path dump_path = scratch / "dump.bin";
    const std::vector<uint8_t> flash = random_bytes(FLASH_SIZE, 111);
    device.device.write_flash(0, flash);
    write_file(image_path, std::vector<uint8_t>(flash.begin(), flash.begin() + REPLY_CASE_SIZE));
    device.device.set_faults(the_case.faults);
    device.server->set_network(the_case.network);
    std::vector<std::string> options = the_case.options;
    options.insert(options.end(), {the_case.dumps ? "-r" : "--verify",
                                   the_case.dumps ? dump_path.string() : image_path.string()});

    ToolRun result = run(at_device(options), WHOLE_FLASH_LIMIT);

    EXPECT_EQ(result.status, 0);
    std::string retries = result.err;
    if (the_case.dumps) {
        EXPECT_EQ(result.out, device.greeting_and_report() + DUMP_START + DUMP_DONE);
        const std::vector<uint8_t> dump = read_file(dump_path);
        EXPECT_TRUE(dump == flash) << dump.size() << " bytes dumped, differing from byte "
                                   << first_difference(dump, flash);
    } else {
        EXPECT_EQ(result.out, device.greeting_and_report());
        const std::string matches = verify_matches_line(image_path, REPLY_CASE_SIZE);
        EXPECT_TRUE(result.err.ends_with(matches)) << result.err;
        if (result.err.ends_with(matches)) retries.resize(retries.size() - matches.size());
    }
    EXPECT_TRUE(std::regex_match(retries, std::regex(the_case.retries))) << retries;
    record_figure("retry_lines", count_retry_lines(retries));
    record_figure("replies_duplicated", device.server->network_counters().replies_duplicated);
    record_figure("seconds", result.elapsed.count());
}

INSTANTIATE_TEST_SUITE_P(Fast, ReplyTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(cases_where(REPLY_CASES, dumps,
                                                                            false))),
                         case_and_build_name<ReplyCase>);
INSTANTIATE_TEST_SUITE_P(Slow, ReplyTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(cases_where(REPLY_CASES, dumps,
                                                                            true))),
                         case_and_build_name<ReplyCase>);

}  // namespace
