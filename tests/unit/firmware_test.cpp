// The firmware actions against the virtual device: the version line, the whole-flash dump and
// the erase-and-program, checked on the device's flash and counters as well as on stdout.
#include "flash/firmware.h"

#include <linux/capability.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "flash/flash_reader.h"
#include "link/link.h"
#include "support/device_fixture.h"
#include "support/scripted_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t FLASH_BYTES = devsim::FLASH_SIZE;
constexpr uint32_t PAGE_BYTES = devsim::FLASH_PAGE_SIZE;
constexpr uint8_t STALE_BYTE = 0x5A;  // what the flash holds before a test: not erased

// Register exchanges of a write run before its first page: the erase (write enable and
// erase command) and one status check that finds the flash ready.
constexpr uint64_t EXCHANGES_BEFORE_FIRST_PAGE = 4 + 3;
// A page that is ready at its first poll: two write enables, head, 31 data, tail, one poll.
constexpr uint64_t EXCHANGES_PER_PAGE = 2 + 2 + 1 + 31 + 1 + 3;

const std::string RECEIVE_FAILED = "WRReg64: recvfrom is fail!\n";

Bytes random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(generator());
    return bytes;
}

// For scripted peers that serve a flash: the address a read's command write sets (its bytes 5
// to 7), the word there, and a read reply that echoes its request.
uint32_t commanded_address(const Bytes& request) {
    return request[5] << 16 | request[6] << 8 | request[7];
}
Bytes word_at(const Bytes& flash, uint32_t address) {
    return Bytes(flash.begin() + address, flash.begin() + address + WORD_SIZE);
}
Bytes echoed_read_reply(const Bytes& request, const Bytes& value) {
    Bytes reply = ScriptedPeer::read_reply(request, value);
    reply[0] = request[0];
    return reply;
}

// Standard error without the retry lines of losses found on a window's timer: a crowded machine
// may hold a reply back past the timer now and then, which costs a retry of its own.
std::string without_timer_losses(const std::string& errors) {
    std::string kept;
    for (size_t start = 0, end; start < errors.size(); start = end + 1) {
        end = errors.find('\n', start);
        if (end == std::string::npos) end = errors.size() - 1;
        const std::string line = errors.substr(start, end + 1 - start);
        if (line.find(" lost (timer); attempt ") == std::string::npos) kept += line;
    }
    return kept;
}

size_t line_count(const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// What the flash holds after programming an image: its first 4 MiB, then erased bytes.
Bytes programmed_flash(const Bytes& image) {
    Bytes flash(FLASH_BYTES, 0xFF);
    std::copy_n(image.begin(), std::min<size_t>(image.size(), FLASH_BYTES), flash.begin());
    return flash;
}

// The progress lines of the first `pages` pages of an image of `size` bytes.
std::string progress_lines(const std::string& path, size_t size, size_t pages) {
    std::string lines;
    for (size_t page = 1; page <= pages; ++page) {
        size_t bytes = std::min<size_t>(PAGE_BYTES, size - (page - 1) * PAGE_BYTES);
        lines += "\33[1Aread " + std::to_string(page) + " * " + std::to_string(bytes) +
                 " byte from " + path + "\n";
    }
    return lines;
}

size_t pages_of(size_t size) {
    return (std::min<size_t>(size, FLASH_BYTES) + PAGE_BYTES - 1) / PAGE_BYTES;
}

// Root opens any file whatever its mode bits. For the scope, this thread loses that power, so
// the permission cases mean the same under root as under a user.
class WithoutFileOverride {
  public:
    WithoutFileOverride() {
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE | 1u << CAP_DAC_READ_SEARCH);
        active_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutFileOverride() {
        if (active_) syscall(SYS_capset, &header_, saved_);
    }
    bool active() const { return active_; }

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool active_ = false;
};

class FirmwareTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        char pattern[] = "/tmp/zarvik-firmware-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        device.fill_flash(STALE_BYTE);
        connect();
        requests_at_start = device.counters().requests;
    }
    void TearDown() override {
        for (const devsim::Refusal& refusal : device.refusals()) {
            ADD_FAILURE() << "device refused: " << refusal.detail;
        }
        std::filesystem::remove_all(directory);
        DeviceTest::TearDown();
    }

    std::string path(const std::string& name) const { return directory + "/" + name; }

    Outcome write_flash(const std::string& image_path) {
        image_name = image_path;
        W_FILE_NAME = image_name.c_str();
        return capture_run(Write_Flash);
    }
    // Verify_Flash with standard error captured too.
    Outcome verify_flash(const std::string& file_path, std::string* errors) {
        verify_name = file_path;
        V_FILE_NAME = verify_name.c_str();
        testing::internal::CaptureStderr();
        Outcome outcome = capture_run(Verify_Flash);
        *errors = testing::internal::GetCapturedStderr();
        return outcome;
    }
    Outcome read_flash(const std::string& dump_path) {
        dump_name = dump_path;
        R_FILE_NAME = dump_name.c_str();
        return capture_run(Read_Flash);
    }

    // Reads the first `size` bytes of the flash from a scripted peer, up to 32 words in flight.
    Outcome read_from_peer(const ScriptedPeer& peer, size_t size, Bytes* read_back) {
        set_flash_pipeline(32);
        return capture_run([&] {
            ASSERT_EQ(open_link("127.0.0.1", peer.port()), 0);
            ASSERT_EQ(greet_device(), 0);
            EXPECT_EQ(::read_flash(static_cast<uint32_t>(size),
                                   [&](uint32_t, const uint8_t* bytes, uint32_t length) {
                                       read_back->insert(read_back->end(), bytes, bytes + length);
                                       return 0;
                                   }),
                      0);
        });
    }
    uint64_t requests_since_start() const { return device.counters().requests - requests_at_start; }
    // From the request with this number (since the start) on, the device fails to answer.
    void fail_from_request(uint64_t number, bool silent) {
        device.update_faults([&](devsim::Faults& faults) {
            (silent ? faults.silent_after : faults.nak_after) = requests_at_start + number - 1;
        });
    }
    bool flash_untouched() const {
        return device.flash() == Bytes(FLASH_BYTES, STALE_BYTE) &&
               device.counters().chip_erases == 0;
    }

    std::string directory;
    std::string image_name;
    std::string dump_name;
    std::string verify_name;
    uint64_t requests_at_start = 0;
};

// --- Write_Flash: images of every size class ------------------------------------------------

class ImageSizeTest : public FirmwareTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ImageSizeTest, FlashHoldsTheImageThenErasedBytes) {
    const size_t size = GetParam();
    const Bytes image = random_bytes(size, 7);
    const std::string image_path = path("image.bin");
    write_file(image_path, image);
    device.set_request_log(false);

    testing::internal::CaptureStderr();
    Outcome outcome = write_flash(image_path);
    const std::string errors = testing::internal::GetCapturedStderr();

    const size_t pages = pages_of(size);
    const std::string read_over = size < FLASH_BYTES ? "file read over!!\n" : "";
    // An image beyond the flash is programmed as its first 4 MiB, with one line saying so.
    const std::string cut_warning =
        size <= FLASH_BYTES ? ""
                            : "zarvik: " + image_path + " is " + std::to_string(size) +
                                  " bytes, larger than the 4194304-byte flash: its last " +
                                  std::to_string(size - FLASH_BYTES) + " bytes are left out\n";
    EXPECT_EQ(errors, cut_warning);
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.output, "File open successed!\n" + progress_lines(image_path, size, pages) +
                                  read_over + "write flash successed.\n");
    EXPECT_TRUE(device.flash() == programmed_flash(image));
    EXPECT_EQ(device.counters().chip_erases, 1u);
    EXPECT_EQ(device.counters().pages_programmed, pages);
    // Ready at the first check after the erase pause: no status line, no further pause.
    EXPECT_EQ(recorded_pauses().seconds, std::vector<unsigned>{13});
    EXPECT_FALSE(device.write_enabled());
}

INSTANTIATE_TEST_SUITE_P(Image, ImageSizeTest,
                         ::testing::Values(300, FLASH_BYTES, FLASH_BYTES + 1000),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return "size_" + std::to_string(info.param);
                         });

// An empty image is a failed build or a wrong path far more often than an intent to erase.
TEST_F(FirmwareTest, EmptyImageIsRefusedBeforeTheErase) {
    const std::string image_path = path("image.bin");
    write_file(image_path, {});

    testing::internal::CaptureStderr();
    Outcome outcome = write_flash(image_path);
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "File open successed!\n");
    EXPECT_EQ(errors, "zarvik: " + image_path + " is empty: nothing was erased or programmed\n");
    EXPECT_TRUE(flash_untouched());
    EXPECT_EQ(requests_since_start(), 0u);
    EXPECT_TRUE(recorded_pauses().seconds.empty());
}

// --- Write_Flash: the wait for the erase -----------------------------------------------------

struct EraseWaitCase {
    const char* name;
    bool never_ready;
    unsigned busy_checks;  // status checks that find the flash busy (21 when never ready)
    bool programs;
};

class EraseWaitTest : public FirmwareTest, public ::testing::WithParamInterface<EraseWaitCase> {};

TEST_P(EraseWaitTest, ChecksUpTo21TimesThreeSecondsApart) {
    const EraseWaitCase& erase = GetParam();
    device.set_timing({.erase_busy_reads = erase.never_ready ? 0 : erase.busy_checks});
    if (erase.never_ready)
        device.update_faults([](devsim::Faults& f) { f.erase_never_ready = true; });
    const Bytes image = random_bytes(300, 3);
    const std::string image_path = path("image.bin");
    write_file(image_path, image);

    Outcome outcome = write_flash(image_path);

    const unsigned checks = std::min(erase.busy_checks + 1, 21u);
    std::vector<unsigned> pauses = {13};
    std::string status_lines;
    for (unsigned check = 1; check <= checks; ++check) {
        if (check > 1) pauses.push_back(3);
        if (check <= erase.busy_checks) {
            pauses.push_back(1);
            status_lines += "read status register0  3\n";
        }
    }
    EXPECT_EQ(recorded_pauses().seconds, pauses);
    EXPECT_EQ(device.counters().flash_status_reads, checks + (erase.programs ? 2 : 0));
    if (erase.programs) {
        EXPECT_EQ(outcome.status, -1);
        EXPECT_EQ(outcome.output, "File open successed!\n" + status_lines +
                                      progress_lines(image_path, 300, 2) +
                                      "file read over!!\nwrite flash successed.\n");
        EXPECT_TRUE(device.flash() == programmed_flash(image));
    } else {
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.output, "File open successed!\n" + status_lines);
        EXPECT_EQ(device.counters().pages_programmed, 0u);
        EXPECT_TRUE(device.flash() == Bytes(FLASH_BYTES, 0xFF));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Erase, EraseWaitTest,
    ::testing::Values(EraseWaitCase{"ready_at_first_check", false, 0, true},
                      EraseWaitCase{"ready_at_20th_check", false, 19, true},
                      EraseWaitCase{"ready_only_at_21st_check", false, 20, false},
                      EraseWaitCase{"never_ready", true, 21, false}),
    [](const ::testing::TestParamInfo<EraseWaitCase>& info) { return info.param.name; });

// --- Write_Flash: failures -------------------------------------------------------------------

struct ImageNotOpenedCase {
    const char* name;
    std::function<std::string(const std::string& directory)> make_image;  // returns its path
    bool needs_permissions = false;  // only means something where file modes are enforced
};

class ImageNotOpenedTest : public FirmwareTest,
                           public ::testing::WithParamInterface<ImageNotOpenedCase> {};

TEST_P(ImageNotOpenedTest, RefusedBeforeAnythingIsErased) {
    const std::string image_path = GetParam().make_image(directory);
    WithoutFileOverride as_a_user;
    if (GetParam().needs_permissions && !as_a_user.active() && geteuid() == 0) {
        GTEST_SKIP() << "root reads any file here";
    }

    Outcome outcome = write_flash(image_path);

    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "errno open file!\n");
    EXPECT_EQ(requests_since_start(), 0u);
    EXPECT_TRUE(flash_untouched());
}

INSTANTIATE_TEST_SUITE_P(
    Image, ImageNotOpenedTest,
    ::testing::Values(
        ImageNotOpenedCase{"missing",
                           [](const std::string& directory) { return directory + "/missing.bin"; }},
        ImageNotOpenedCase{"directory", [](const std::string& directory) { return directory; }},
        ImageNotOpenedCase{"not_readable",
                           [](const std::string& directory) {
                               const std::string image_path = directory + "/unreadable.bin";
                               write_file(image_path, Bytes(300, 0x00));
                               chmod(image_path.c_str(), 0);
                               return image_path;
                           },
                           true}),
    [](const ::testing::TestParamInfo<ImageNotOpenedCase>& info) { return info.param.name; });

TEST_F(FirmwareTest, ReadOnlyImageIsProgrammed) {
    const Bytes image = random_bytes(1000, 5);
    const std::string image_path = path("read-only.bin");
    write_file(image_path, image);
    ASSERT_EQ(chmod(image_path.c_str(), 0444), 0);
    WithoutFileOverride as_a_user;

    Outcome outcome = write_flash(image_path);

    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.output, "File open successed!\n" + progress_lines(image_path, 1000, 4) +
                                  "file read over!!\nwrite flash successed.\n");
    EXPECT_TRUE(device.flash() == programmed_flash(image));
}

TEST_F(FirmwareTest, ImageReadErrorFailsTheRun) {
    // Opens fine, but reading its first bytes (address 0 of this process) fails.
    Outcome outcome = write_flash("/proc/self/mem");

    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "File open successed!\nfile read error!\n");
    EXPECT_EQ(device.counters().chip_erases, 1u);
    EXPECT_EQ(device.counters().pages_programmed, 0u);
}

TEST_F(FirmwareTest, BusyPageIsReportedAndTheRestIsProgrammed) {
    const Bytes image = random_bytes(5 * PAGE_BYTES, 11);
    const std::string image_path = path("image.bin");
    write_file(image_path, image);
    device.update_faults([](devsim::Faults& faults) { faults.busy_page = 2 * PAGE_BYTES; });

    Outcome outcome = write_flash(image_path);

    const std::string all_lines = progress_lines(image_path, image.size(), 5);
    const size_t after_third = all_lines.find("\33[1Aread 4 ");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output,
              "File open successed!\n" + all_lines.substr(0, after_third) +
                  "write 16 bit---------------------------------------------register" +
                  all_lines.substr(after_third) + "file read over!!\nwrite flash failed!\n");
    EXPECT_TRUE(device.flash() == programmed_flash(image));
    EXPECT_EQ(device.counters().pages_programmed, 5u);
    // One check after the erase, one poll for each good page, all 250 for the busy one.
    EXPECT_EQ(device.counters().flash_status_reads, 1u + 4u + 250u);
}

// The device stops answering at the head of the third page: silent, or refusing every request.
class DeviceLostMidProgramTest : public FirmwareTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeviceLostMidProgramTest, StopsAtTheFirstPageNotSent) {
    const bool silent = GetParam();
    const Bytes image = random_bytes(10 * PAGE_BYTES, 13);
    const std::string image_path = path("image.bin");
    write_file(image_path, image);
    const uint64_t third_page_head = EXCHANGES_BEFORE_FIRST_PAGE + 2 * EXCHANGES_PER_PAGE + 5;
    fail_from_request(third_page_head, silent);
    set_flash_tries(1);  // strict: no retry

    Outcome outcome = write_flash(image_path);

    // Each unanswered write prints its own line: the head, then the write disable's command.
    const std::string lost_lines = silent ? RECEIVE_FAILED + RECEIVE_FAILED : "";
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "File open successed!\n" +
                                  progress_lines(image_path, image.size(), 3) + lost_lines +
                                  "write flash failed!\n");
    EXPECT_EQ(device.counters().pages_programmed, 2u);
    Bytes expected = programmed_flash(Bytes(image.begin(), image.begin() + 2 * PAGE_BYTES));
    EXPECT_TRUE(device.flash() == expected);
    // Nothing more than the failed head and the closing write disable's command bytes.
    EXPECT_EQ(requests_since_start(), third_page_head + 1);
}

INSTANTIATE_TEST_SUITE_P(Device, DeviceLostMidProgramTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "silent" : "refusing";
                         });

// --- Read_Flash ------------------------------------------------------------------------------

TEST_F(FirmwareTest, DumpIsTheWholeFlashByteForByte) {
    const Bytes content = random_bytes(FLASH_BYTES, 17);
    device.write_flash(0, content);
    device.set_request_log(false);
    const std::string dump_path = path("dump.bin");
    write_file(dump_path, Bytes(FLASH_BYTES + 100, 0x00));  // a longer file is truncated
    // The bytes and the file are the subject: read with requests in flight, at twice the speed
    // (the e2e round trip dumps the whole flash one request at a time on both builds).
    set_flash_pipeline(32);

    Outcome outcome = read_flash(dump_path);

    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.output, "File Open successed!\nread wait ...\nread flash successed.\n");
    EXPECT_TRUE(read_file(dump_path) == content);
    EXPECT_EQ(device.counters().chip_erases, 0u);
}

TEST_F(FirmwareTest, DumpFileThatCannotBeCreated) {
    Outcome outcome = read_flash(path("no-such-folder/dump.bin"));

    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "errno open file!!\n");
    EXPECT_EQ(requests_since_start(), 0u);
}

TEST_F(FirmwareTest, DumpToAFullDiskFailsAtOnce) {
    Outcome outcome = read_flash("/dev/full");

    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "File Open successed!\nread wait ...\nread flash failed!\n");
    // It stops at the first buffer it cannot write, not after 3 million exchanges.
    EXPECT_LT(requests_since_start(), 100000u);
}

// The device stops answering after 1000 words of the dump: silent, or refusing every request.
class DeviceLostMidDumpTest : public FirmwareTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeviceLostMidDumpTest, DumpFailsAtTheFirstUnansweredRead) {
    const bool silent = GetParam();
    const uint64_t first_lost = 3 * 1000 + 1;
    fail_from_request(first_lost, silent);
    set_flash_tries(1);  // strict: no retry
    const Bytes old_dump = random_bytes(1000, 23);
    write_file(path("dump.bin"), old_dump);

    Outcome outcome = read_flash(path("dump.bin"));

    // The data read stops at its unanswered command bytes: no transaction is started.
    const std::string lost_lines = silent ? RECEIVE_FAILED : "";
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output,
              "File Open successed!\nread wait ...\n" + lost_lines + "read flash failed!\n");
    EXPECT_EQ(requests_since_start(), first_lost);
    // The file it was to replace is as it was, and nothing is left beside it.
    EXPECT_TRUE(read_file(path("dump.bin")) == old_dump);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory),
                            std::filesystem::directory_iterator()),
              1);
}

INSTANTIATE_TEST_SUITE_P(Device, DeviceLostMidDumpTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "silent" : "refusing";
                         });

// --- DisplayVersion, through the whole run ---------------------------------------------------

TEST_F(FirmwareTest, VersionLineEndsTheRunBeforeDumpOrProgram) {
    const std::string image_path = path("image.bin");
    const std::string dump_path = path("dump.bin");
    write_file(image_path, random_bytes(300, 19));
    close_link();
    const std::vector<std::vector<std::string>> firmware_options = {
        {"-v"},
        {"-v", "-r", dump_path, "-w", image_path},
    };
    for (const std::vector<std::string>& options : firmware_options) {
        SCOPED_TRACE(options.size());
        std::vector<std::string> arguments = {"-i", "127.0.0.1", "-p", port_text()};
        arguments.insert(arguments.end(), options.begin(), options.end());

        Outcome outcome = run_tool(arguments);

        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(outcome.output.ends_with("\nFW Version : 0x4016\n")) << outcome.output;
        EXPECT_FALSE(std::filesystem::exists(dump_path));
        EXPECT_TRUE(flash_untouched());
    }
}

// --- Write enables that never arrive ----------------------------------------------------------

// The write-enable commands of a run are numbered from 1: the erase's, then two per page (the
// loop's and the page's own). A chip without the latch ignores the erase or the page and stays
// ready, so a lost one must fail its operation, never pass for done.
struct LostWriteEnable {
    const char* name;
    uint64_t number;
    int tries;
    int status;           // -1: the action returned
    size_t pages_stored;  // of the image, from the start; SIZE_MAX: the flash is untouched
};

class LostWriteEnableTest : public FirmwareTest,
                            public ::testing::WithParamInterface<LostWriteEnable> {};

TEST_P(LostWriteEnableTest, FailsItsOperationOrIsTriedAgain) {
    const LostWriteEnable& lost = GetParam();
    const Bytes image = random_bytes(3 * PAGE_BYTES, 19);
    const std::string image_path = path("image.bin");
    write_file(image_path, image);
    device.update_faults([&](devsim::Faults& f) { f.drop_write_enable_number = lost.number; });
    set_flash_tries(lost.tries);

    Outcome outcome = write_flash(image_path);

    EXPECT_EQ(outcome.status, lost.status);
    const bool reported_done = outcome.output.find("write flash successed.") != std::string::npos;
    EXPECT_EQ(reported_done, lost.status == -1) << outcome.output;
    if (lost.pages_stored == SIZE_MAX) {
        EXPECT_TRUE(flash_untouched());
        EXPECT_NE(outcome.output.find("erase failed (Connection timed out)"), std::string::npos)
            << outcome.output;
    } else {
        Bytes stored(image.begin(), image.begin() + lost.pages_stored * PAGE_BYTES);
        EXPECT_TRUE(device.flash() == programmed_flash(stored));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Device, LostWriteEnableTest,
    ::testing::Values(LostWriteEnable{"BeforeTheEraseStrict", 1, 1, 1, SIZE_MAX},
                      LostWriteEnable{"BeforeTheEraseRetried", 1, 3, -1, 3},
                      LostWriteEnable{"LoopsBeforePageTwoStrict", 4, 1, 1, 1},
                      LostWriteEnable{"PagesOwnBeforePageTwoStrict", 5, 1, 1, 1},
                      LostWriteEnable{"PagesOwnBeforePageTwoRetried", 5, 3, -1, 3}),
    [](const ::testing::TestParamInfo<LostWriteEnable>& info) { return info.param.name; });

// --- Verify ------------------------------------------------------------------------------------

TEST_F(FirmwareTest, VerifyTellsAMatchAndChangesNothing) {
    const Bytes image = random_bytes(10 * PAGE_BYTES + 7, 23);  // ends inside a word
    device.write_flash(0, image);
    const std::string image_path = path("image.bin");
    write_file(image_path, image);
    std::string errors;

    Outcome outcome = verify_flash(image_path, &errors);

    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(errors, "verify: the flash matches " + image_path + " (2567 bytes)\n");
    EXPECT_EQ(device.counters().chip_erases, 0u);
    EXPECT_EQ(device.counters().pages_programmed, 0u);
    // Only the file's range is read: 642 words.
    EXPECT_EQ(requests_since_start(), 642u * 3);
}

TEST_F(FirmwareTest, VerifyNamesTheFirstDifferenceAndCountsThem) {
    const Bytes image = random_bytes(8 * PAGE_BYTES, 29);
    Bytes flash = image;
    flash[0x234] ^= 0x01;
    flash[0x6FF] ^= 0x80;
    device.write_flash(0, flash);
    const std::string image_path = path("image.bin");
    write_file(image_path, image);
    std::string errors;

    Outcome outcome = verify_flash(image_path, &errors);

    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(errors, "verify: the flash differs from " + image_path +
                          ": first at 0x000234, 2 of 2048 bytes differ\n");
}

// --- Tries, late replies and requests in flight -----------------------------------------------

// A read-back whose reply comes 1.3 s late, while the device goes on serving: the read is tried
// again, and the late reply, wherever it lands, puts no wrong byte into what was read.
class LateReadBackTest : public FirmwareTest, public ::testing::WithParamInterface<int> {};

TEST_P(LateReadBackTest, TheReadIsExact) {
    const Bytes image = random_bytes(16 * 1024, 31);
    device.write_flash(0, image);
    const std::string image_path = path("image.bin");
    write_file(image_path, image);
    set_flash_pipeline(GetParam());
    const uint64_t read_back_of_word_100 = device.counters().requests + 3 * 100 + 3;
    device.update_faults([&](devsim::Faults& f) {
        f.delay_request = read_back_of_word_100;
        f.delay_ms = 1300;
    });
    std::string errors;

    Outcome outcome = verify_flash(image_path, &errors);

    EXPECT_EQ(outcome.status, -1) << errors;
    EXPECT_NE(errors.find("failed (Connection timed out); attempt 2 of 3\n"), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("verify: the flash matches"), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(Device, LateReadBackTest, ::testing::Values(0, 32),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("OneAtATime")
                                                    : "InFlight" + std::to_string(info.param);
                         });

// Requests in flight change the waiting only: the device gets the very same requests in the
// same order as one at a time.
TEST_F(FirmwareTest, PagesInFlightSendTheSameRequests) {
    const Bytes image = random_bytes(6 * PAGE_BYTES + 100, 37);
    const std::string image_path = path("image.bin");
    write_file(image_path, image);
    auto requests = [&] {
        std::vector<std::tuple<devsim::RequestKind, uint16_t, devsim::RegisterValue>> sent;
        for (const devsim::LogEntry& entry : register_requests(device)) {
            bool write = entry.kind == devsim::RequestKind::write;
            sent.emplace_back(entry.kind, entry.reg, write ? entry.value : devsim::RegisterValue{});
        }
        return sent;
    };
    device.clear_request_log();
    ASSERT_EQ(write_flash(image_path).status, -1);
    auto one_at_a_time = requests();
    ASSERT_TRUE(device_echoes());

    set_flash_pipeline(16);
    device.clear_request_log();
    ASSERT_EQ(write_flash(image_path).status, -1);

    EXPECT_TRUE(requests() == one_at_a_time);
    EXPECT_TRUE(device.flash() == programmed_flash(image));
}

// Lost datagrams, requests and replies alike, in a read of many words with and without
// requests in flight: each loss costs a retry, none a wrong byte.
class LossyReadTest : public FirmwareTest, public ::testing::WithParamInterface<int> {};

TEST_P(LossyReadTest, EveryLossIsRetriedAndTheReadIsExact) {
    const Bytes image = random_bytes(8 * 1024, 41);
    device.write_flash(0, image);
    const std::string image_path = path("image.bin");
    write_file(image_path, image);
    set_flash_pipeline(GetParam());
    devsim::NetworkImpairments network;
    network.drop_every = 2500;
    server->set_network(network);
    std::string errors;

    Outcome outcome = verify_flash(image_path, &errors);

    server->set_network({});
    EXPECT_EQ(outcome.status, -1) << errors;
    EXPECT_NE(errors.find("verify: the flash matches"), std::string::npos) << errors;
    const devsim::NetworkCounters lost = server->network_counters();
    const size_t retries = line_count(errors) - 1;
    const size_t losses = lost.requests_dropped + lost.replies_dropped;
    EXPECT_GE(losses, 2u);
    if (GetParam() == 0) {
        EXPECT_EQ(retries, losses) << errors;
    } else {
        // In flight, replies lost behind an unanswered request are sent for again with it; a
        // loss found on the timer may be a crowded machine's doing.
        const size_t on_the_timer = retries + 1 - line_count(without_timer_losses(errors));
        EXPECT_GE(retries, 1u) << errors;
        EXPECT_LE(retries, losses + on_the_timer) << errors;
    }
}

// Duplicated replies, the copy a little behind its original: one taken for a later read-back
// (they look alike) makes the true reply turn up as one too many, and that word is read again.
TEST_P(LossyReadTest, DuplicatedRepliesPutNoWrongByteIntoTheRead) {
    const Bytes image = random_bytes(512 * 1024, 43);
    device.write_flash(0, image);
    const std::string image_path = path("image.bin");
    write_file(image_path, image);
    uint8_t value[8];
    for (int i = 0; i < 4; ++i) rdReg64(devsim::TASK_REG, value);  // the echo is learnt
    set_flash_pipeline(GetParam());
    devsim::NetworkImpairments network;
    network.duplicate_rate = 0.02;
    network.seed = 7;
    server->set_network(network);
    std::string errors;

    Outcome outcome = verify_flash(image_path, &errors);

    server->set_network({});
    EXPECT_EQ(outcome.status, -1) << errors;
    // A copy costs no retry (a loss found on the timer is no copy's doing).
    EXPECT_EQ(without_timer_losses(errors),
              "verify: the flash matches " + image_path + " (524288 bytes)\n")
        << errors;
    EXPECT_GT(server->network_counters().replies_duplicated, 1000u);
}

// Duplicates and losses together. A copy of an earlier read-back reply (they look alike) can
// stand in for a lost reply with nothing one too many to show it, and so can the true reply to a
// read-back whose transaction start was lost: the word would hold bytes read before it. Such
// reads are read again until two agree. One at a time the copies must lag several exchanges
// (loopback); in flight they come among the replies of the window (a LAN's latency). The erased
// tail gives many equal words.
struct CopiesAndLosses {
    const char* name;
    int pipeline;
    uint32_t latency_us;
    double duplicate_rate;
    uint64_t drop_every;
};
void PrintTo(const CopiesAndLosses& the_case, std::ostream* out) {
    *out << the_case.name;
}
class CopiesAndLossesTest : public FirmwareTest,
                            public ::testing::WithParamInterface<CopiesAndLosses> {};

TEST_P(CopiesAndLossesTest, CopiesStandingInForLostRepliesPutNoWrongByteIntoTheRead) {
    const CopiesAndLosses& the_case = GetParam();
    Bytes image = random_bytes(96 * 1024, 47);
    image.resize(128 * 1024, 0xFF);
    device.write_flash(0, image);
    const std::string image_path = path("image.bin");
    write_file(image_path, image);
    uint8_t value[8];
    for (int i = 0; i < 4; ++i) rdReg64(devsim::TASK_REG, value);  // the echo is learnt
    set_flash_pipeline(the_case.pipeline);
    devsim::NetworkImpairments network;
    network.latency_us = the_case.latency_us;
    network.duplicate_rate = the_case.duplicate_rate;
    network.drop_every = the_case.drop_every;
    network.seed = 11;
    server->set_network(network);
    std::string errors;

    Outcome outcome = verify_flash(image_path, &errors);

    server->set_network({});
    EXPECT_EQ(outcome.status, -1) << errors;
    EXPECT_NE(errors.find("verify: the flash matches " + image_path + " (131072 bytes)\n"),
              std::string::npos)
        << errors;
    const devsim::NetworkCounters counters = server->network_counters();
    EXPECT_GE(counters.requests_dropped + counters.replies_dropped, 5u);
    EXPECT_GE(counters.replies_duplicated, 1000u);
}

INSTANTIATE_TEST_SUITE_P(
    Device, CopiesAndLossesTest,
    ::testing::Values(CopiesAndLosses{"OneAtATimeOnLoopback", 0, 0, 0.05, 15013},
                      CopiesAndLosses{"InFlight32AtLanLatency", 32, 200, 0.05, 15013},
                      CopiesAndLosses{"InFlight32OnLoopback", 32, 0, 0.05, 15013}),
    [](const ::testing::TestParamInfo<CopiesAndLosses>& info) { return info.param.name; });

// Equal words (erased flash) are doubtful only for a while after a sign of a bad network: one
// copied datagram early in a read does not make every later word be read twice.
TEST_F(FirmwareTest, OneCopyDoesNotDoubleTheReadsOfErasedWords) {
    const Bytes erased(128 * 1024, 0xFF);
    device.write_flash(0, erased);
    const std::string image_path = path("erased.bin");
    write_file(image_path, erased);
    uint8_t value[8];
    for (int i = 0; i < 4; ++i) rdReg64(devsim::TASK_REG, value);  // the echo is learnt
    devsim::Faults faults;
    faults.duplicate_reply = devsim::Times::once;  // the first reply of the read comes twice
    device.set_faults(faults);
    std::string errors;
    const uint64_t before = device.counters().requests;

    Outcome outcome = verify_flash(image_path, &errors);

    EXPECT_EQ(outcome.status, -1) << errors;
    const uint64_t words = erased.size() / 4;
    EXPECT_LT(device.counters().requests - before, 3 * (words + 4096 + 100));
}

// Read-backs look alike. A word's read-back reply is held back on the network and the word is
// found lost; the held reply comes when a later word's read-back is awaited (the taker), and
// that word's own reply is held back too, to come after a later word's (the releaser).
// - taker in the same window: the window ends at the loss and the replies still on their way for
//   its tail are passed over before the word goes again, so the held reply does not stand in for
//   a later word. (Were the lost word sent again while the later words kept flowing, the later
//   word would take the first word's bytes, and its own reply, when it came, would name the
//   third.)
// - taker in the window after the retry: the held reply comes after the drain, in a window with
//   nothing lost, and the taker's own reply comes right after the next word's, which is taken.
struct HeldBackReadBack {
    const char* name;
    int taker_after_held;                 // words
    int releaser_after_taker;             // words
    bool released_after_a_write = false;  // after the releaser's command, not its read-back
};
void PrintTo(const HeldBackReadBack& the_case, std::ostream* out) {
    *out << the_case.name;
}
class HeldBackReadBackTest : public FirmwareTest,
                             public ::testing::WithParamInterface<HeldBackReadBack> {};

TEST_P(HeldBackReadBackTest, ATakerOfAHeldBackReadBackIsReadAgain) {
    const Bytes flash = random_bytes(3 * READ_BLOCK_SIZE, 57);
    // In the second block: the first is read one at a time while the echo is learnt.
    constexpr uint32_t HELD = READ_BLOCK_SIZE + 10 * WORD_SIZE;
    const uint32_t TAKER = HELD + GetParam().taker_after_held * WORD_SIZE;
    const uint32_t RELEASER = TAKER + GetParam().releaser_after_taker * WORD_SIZE;
    uint32_t address = 0;
    std::map<uint32_t, int> reads;
    const bool after_a_write = GetParam().released_after_a_write;
    Bytes held_back, taker_reply;
    std::map<uint32_t, int> commands;
    ScriptedPeer peer([&](const Bytes& request, size_t) -> std::vector<Bytes> {
        if (ScriptedPeer::is_greeting(request)) return {ScriptedPeer::greeting_answer()};
        if (ScriptedPeer::is_write(request)) {
            Bytes reply = ScriptedPeer::write_reply(request);
            if (ScriptedPeer::register_of(request) != devsim::SPI_CMD_REG) return {reply};
            address = commanded_address(request);
            bool releases = after_a_write && address == RELEASER && ++commands[address] == 1;
            if (releases) return {reply, taker_reply};
            return {reply};
        }
        Bytes reply = echoed_read_reply(request, word_at(flash, address));
        int read = ++reads[address];
        if (address == HELD && read == 1) {
            held_back = reply;
            return {};
        }
        if (address == TAKER && read == 1) {
            taker_reply = reply;
            return {held_back};
        }
        if (!after_a_write && address == RELEASER && read == 1) return {reply, taker_reply};
        return {reply};
    });
    Bytes read_back;

    Outcome outcome = read_from_peer(peer, flash.size(), &read_back);

    EXPECT_GE(reads[HELD], 2) << outcome.output;
    EXPECT_GE(reads[TAKER], 2);
    EXPECT_TRUE(read_back == flash)
        << "first difference at byte "
        << std::mismatch(read_back.begin(), read_back.end(), flash.begin()).first -
               read_back.begin();
}

INSTANTIATE_TEST_SUITE_P(
    Device, HeldBackReadBackTest,
    ::testing::Values(HeldBackReadBack{"TakerInTheSameWindow", 8, 4},
                      HeldBackReadBack{"TakerAfterTheRetry", 40, 1},
                      HeldBackReadBack{"TakerAfterTheRetryReleasedLater", 40, 4},
                      HeldBackReadBack{"ReleasedAfterACommand", 40, 2, true},
                      HeldBackReadBack{"ReleasedInTheNextBlock", 243, 3}),
    [](const ::testing::TestParamInfo<HeldBackReadBack>& info) { return info.param.name; });

// The last word of a window has nothing after it to show its reply lost: a probe (a read the
// device answers after it) does, a few round trips on instead of the adaptive timer's tenth of
// a second, and the word goes again.
TEST_F(FirmwareTest, ATailLossIsFoundByAProbe) {
    const Bytes flash = random_bytes(3 * READ_BLOCK_SIZE, 61);
    constexpr uint32_t LAST_OF_SECOND_BLOCK = 2 * READ_BLOCK_SIZE - WORD_SIZE;
    uint32_t address = 0;
    int last_word_reads = 0;
    int probes = 0;
    ScriptedPeer peer([&](const Bytes& request, size_t) -> std::vector<Bytes> {
        if (ScriptedPeer::is_greeting(request)) return {ScriptedPeer::greeting_answer()};
        if (ScriptedPeer::is_write(request)) {
            if (ScriptedPeer::register_of(request) == devsim::SPI_CMD_REG) {
                address = commanded_address(request);
            }
            return {ScriptedPeer::write_reply(request)};
        }
        Bytes value = word_at(flash, address);
        if (ScriptedPeer::register_of(request) == devsim::TASK_REG) {
            ++probes;
            value = {1};  // idle
        }
        Bytes reply = echoed_read_reply(request, value);
        bool read_back = ScriptedPeer::register_of(request) == devsim::SPI_CTRL_REG;
        if (read_back && address == LAST_OF_SECOND_BLOCK && ++last_word_reads == 1) return {};
        return {reply};
    });
    Bytes read_back;

    testing::internal::CaptureStderr();
    Outcome outcome = read_from_peer(peer, flash.size(), &read_back);

    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(outcome.output, "connect success!\n");
    EXPECT_EQ(errors, "read at 0x0007fc lost (order); attempt 2 of 3\n");
    EXPECT_GE(probes, 1);
    EXPECT_EQ(last_word_reads, 2);
    EXPECT_TRUE(read_back == flash);
}

// Two losses side by side at the end of a window (the last two words of a block): a word's
// read-back reply goes missing and so does the reply that would have shown it (the next word's
// command, the only reply of a unit like no other), so the next word's read-back reply stands in
// for it, and no later read-back reply turns up after it to show that. The window then ends at
// the next word's command: the read just before it is read again.
struct AdjacentLoss {
    const char* name;
    struct Drop {
        int word;  // 0: the last but one of the second block, 1: its last
        uint16_t reg;
        bool read;
        bool request;  // the request is lost (the device never sees it), else its reply
    };
    std::vector<Drop> drops;
};
void PrintTo(const AdjacentLoss& the_case, std::ostream* out) {
    *out << the_case.name;
}
class AdjacentLossTest : public FirmwareTest, public ::testing::WithParamInterface<AdjacentLoss> {};

TEST_P(AdjacentLossTest, AReadBeforeALostUnitIsReadAgain) {
    const Bytes flash = random_bytes(3 * READ_BLOCK_SIZE, 59);
    constexpr uint32_t FIRST = 2 * READ_BLOCK_SIZE - 2 * WORD_SIZE;
    std::vector<AdjacentLoss::Drop> drops = GetParam().drops;
    // Whether the request (to the word at `at`) or its reply is to be lost; each drop once.
    auto lose = [&](uint32_t at, const Bytes& request, bool* request_lost) {
        for (auto drop = drops.begin(); drop != drops.end(); ++drop) {
            if (FIRST + drop->word * WORD_SIZE == at &&
                drop->read == ScriptedPeer::is_read(request) &&
                drop->reg == ScriptedPeer::register_of(request)) {
                *request_lost = drop->request;
                drops.erase(drop);
                return true;
            }
        }
        return false;
    };
    uint32_t address = 0;
    ScriptedPeer peer([&](const Bytes& request, size_t) -> std::vector<Bytes> {
        if (ScriptedPeer::is_greeting(request)) return {ScriptedPeer::greeting_answer()};
        bool command = ScriptedPeer::is_write(request) &&
                       ScriptedPeer::register_of(request) == devsim::SPI_CMD_REG;
        uint32_t at = command ? commanded_address(request) : address;
        bool request_lost = false;
        bool lost = lose(at, request, &request_lost);
        if (lost && request_lost) return {};
        address = at;
        if (lost) return {};
        if (ScriptedPeer::is_write(request)) return {ScriptedPeer::write_reply(request)};
        return {echoed_read_reply(request, word_at(flash, address))};
    });
    Bytes read_back;

    Outcome outcome = read_from_peer(peer, flash.size(), &read_back);

    EXPECT_TRUE(drops.empty()) << outcome.output;
    EXPECT_TRUE(read_back == flash)
        << "first difference at byte "
        << std::mismatch(read_back.begin(), read_back.end(), flash.begin()).first -
               read_back.begin();
}

constexpr uint16_t SPI_CMD = devsim::SPI_CMD_REG;
constexpr uint16_t SPI_CTRL = devsim::SPI_CTRL_REG;
INSTANTIATE_TEST_SUITE_P(
    Device, AdjacentLossTest,
    ::testing::Values(AdjacentLoss{"ReadBackReplyAndNextCommandReply",
                                   {{0, SPI_CTRL, true, false}, {1, SPI_CMD, false, false}}},
                      AdjacentLoss{"ReadBackRequestAndNextCommandReply",
                                   {{0, SPI_CTRL, true, true}, {1, SPI_CMD, false, false}}},
                      AdjacentLoss{"ControlReplyAndNextCommandReply",
                                   {{0, SPI_CTRL, false, false}, {1, SPI_CMD, false, false}}},
                      AdjacentLoss{"ReadBackReplyAndNextCommandAndControlReplies",
                                   {{0, SPI_CTRL, true, false},
                                    {1, SPI_CMD, false, false},
                                    {1, SPI_CTRL, false, false}}}),
    [](const ::testing::TestParamInfo<AdjacentLoss>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Device, LossyReadTest, ::testing::Values(0, 32),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("OneAtATime")
                                                    : "InFlight" + std::to_string(info.param);
                         });

}  // namespace
