// The SPI engine against the virtual device: the register traffic of each flash command, what
// the flash ends up holding, the status polls of a page program and the erase status check.
#include "flash/spi_engine.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/link.h"
#include "support/device_fixture.h"

namespace {

using devsim::RequestKind;

// One register exchange as the device should see it. Only the leading bytes of a written
// value carry meaning; the rest of the 8 bytes is the tool's business.
struct SpiExchange {
    // Whether the device saw a register read or a register write.
    RequestKind kind;
    // Register address of the exchange, compared exactly.
    uint16_t reg;
    // Compared only over its own length, so an empty vector, which every read gets, checks the
    // kind and register alone.
    std::vector<uint8_t> leading_bytes;
};

// Builds the expectation for a write whose first bytes must match. For example, {0xF0, 0x44} fixes
// bytes 0 and 1 and leaves bytes 2 to 7 unchecked.
SpiExchange spi_write_of(uint16_t reg, std::vector<uint8_t> leading_bytes) {
    return {RequestKind::write, reg, std::move(leading_bytes)};
}

// A read carries no expected bytes, so only its kind and register are compared.
SpiExchange spi_read_of(uint16_t reg) {
    return {RequestKind::read, reg, {}};
}

// Compares the device's request log with the expected exchanges in order, entry by entry.
void expect_exchanges(const std::vector<devsim::LogEntry>& log,
                      const std::vector<SpiExchange>& expected) {
    // ASSERT rather than EXPECT, so a count mismatch ends the check before the loop indexes log[i]
    // beyond the log's end.
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Tags each failure with its exchange index, so a mismatch in a long sequence such as a
        // page program can be located.
        SCOPED_TRACE("exchange " + std::to_string(i));
        EXPECT_EQ(log[i].kind, expected[i].kind);
        EXPECT_EQ(log[i].reg, expected[i].reg);
        for (size_t b = 0; b < expected[i].leading_bytes.size(); ++b) {
            EXPECT_EQ(log[i].value[b], expected[i].leading_bytes[b]) << "byte " << b;
        }
    }
}

// A page whose every byte differs from its neighbours, so a misplaced byte shows.
std::array<uint8_t, PAGE_SIZE> numbered_page() {
    // The values are i * 37 + 11 truncated to 8 bits. Because 37 is odd, the 256 bytes of a page
    // all differ. For example, i = 0 gives 11, i = 1 gives 48, and i = 7 gives 270 - 256 = 14.
    std::array<uint8_t, PAGE_SIZE> page;
    for (int i = 0; i < PAGE_SIZE; ++i) page[i] = static_cast<uint8_t>(i * 37 + 11);
    return page;
}

// The exact text the page program is expected to print when it gives up polling. It is compared
// whole, so any change to the tool's message must be mirrored here.
const std::string PAGE_STAYED_BUSY_MESSAGE =
    "write 16 bit---------------------------------------------register";

// Fixture for tests that start on a greeted link. At tear-down it turns each refusal the device
// recorded into a test failure.
class SpiEngineTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // Each test body therefore begins after the greeting has gone through connect().
        connect();
    }
    void TearDown() override {
        // Each recorded refusal becomes its own failure with the device's detail text. This runs
        // before the base tear-down, while the device can still be asked.
        for (const devsim::Refusal& refusal : device.refusals()) {
            ADD_FAILURE() << "device refused: " << refusal.detail;
        }
        DeviceTest::TearDown();
    }
    // The device's count of flash status reads. Tests compare it with a value taken before the
    // action.
    uint64_t status_reads() const { return device.counters().flash_status_reads; }
};

// name labels the trace, run performs one flash command, and exchanges is the register traffic
// that command must produce.
struct OperationCase {
    const char* name;
    std::function<void()> run;
    std::vector<SpiExchange> exchanges;
};

TEST_F(SpiEngineTest, EachCommandSendsItsCommandBytesAndControlValue) {
    using namespace devsim;
    // Every case runs from a cleared log, so its exchanges hold only that command's traffic.
    const std::vector<OperationCase> cases = {
        {"read 4 bytes at 260",
         [] {
             // The address bytes go high byte first: {0x00, 0x01, 0x04} is 0x000104 = 260. They
             // follow the 0x03 command byte in the same order.
             const uint8_t address[3] = {0x00, 0x01, 0x04};
             uint8_t word[4];
             spi_read32bit(address, word);
         },
         {spi_write_of(SPI_CMD_REG, {0x03, 0x00, 0x01, 0x04}),
          spi_write_of(SPI_CTRL_REG, {0xF0, 0x44}), spi_read_of(SPI_CTRL_REG)}},
        {"write enable",
         spi_WriteEnable,
         {spi_write_of(SPI_CMD_REG, {0x06}), spi_write_of(SPI_CTRL_REG, {0xE0, 0x10})}},
        {"write disable",
         spi_WriteDisable,
         {spi_write_of(SPI_CMD_REG, {0x04}), spi_write_of(SPI_CTRL_REG, {0xE0, 0x10})}},
        {"read status",
         [] { spi_ReadChipStatus_S7_S0(); },
         {spi_write_of(SPI_CMD_REG, {0x05}), spi_write_of(SPI_CTRL_REG, {0xF0, 0x11}),
          spi_read_of(SPI_CTRL_REG)}},
        {"flash id",
         [] {
             uint8_t id[3];
             spi_GetFlashID(id);
         },
         {spi_write_of(SPI_SETUP_REG, {0x01}), spi_write_of(SPI_CMD_REG, {0xAB}),
          spi_write_of(SPI_CTRL_REG, {0xE0, 0x10}), spi_write_of(SPI_CMD_REG, {0x9F}),
          spi_write_of(SPI_CTRL_REG, {0xF0, 0x13}), spi_read_of(SPI_CTRL_REG)}},
        {"chip erase",
         [] { spi_ChipErase(); },
         {spi_write_of(SPI_CMD_REG, {0x06}), spi_write_of(SPI_CTRL_REG, {0xE0, 0x10}),
          spi_write_of(SPI_CMD_REG, {0xC7}), spi_write_of(SPI_CTRL_REG, {0xE0, 0x10})}},
    };
    // The cases run one after another on the same connected device.
    for (const OperationCase& operation : cases) {
        SCOPED_TRACE(operation.name);
        // The log is cleared for each case, so an earlier case's traffic never counts against the
        // next.
        device.clear_request_log();
        Outcome outcome = capture_run(operation.run);
        // No command here is expected to print anything when it succeeds.
        EXPECT_EQ(outcome.output, "");
        expect_exchanges(register_requests(device), operation.exchanges);
    }
}

TEST_F(SpiEngineTest, ReadsFourFlashBytesInFlashOrder) {
    // These addresses exercise each of the three address bytes. 0x12345 splits into the distinct
    // bytes 0x01, 0x23, 0x45, and 0x3FFFFC is the last 4-byte word below 0x400000.
    const std::vector<uint32_t> addresses = {0, 260, 0x12345, 0x3FFFFC};
    for (uint32_t address : addresses) {
        SCOPED_TRACE(address);
        // The second byte is the address's low byte (0x04 for 260, 0xFC for 0x3FFFFC), so reading
        // a word from a neighbouring address would show.
        const std::array<uint8_t, 4> stored = {0xDE, static_cast<uint8_t>(address), 0x00, 0x7F};
        device.write_flash(address, stored);
        // The address is split high byte first, so 0x12345 becomes {0x01, 0x23, 0x45}.
        const uint8_t address_bytes[3] = {static_cast<uint8_t>(address >> 16),
                                          static_cast<uint8_t>(address >> 8),
                                          static_cast<uint8_t>(address)};
        std::array<uint8_t, 4> word{};
        // 0 is the success return of a data read.
        EXPECT_EQ(spi_read32bit(address_bytes, word.data()), 0);
        // The bytes must come back in the order the flash holds them, not rearranged into a host
        // integer.
        EXPECT_EQ(word, stored);
    }
}

TEST_F(SpiEngineTest, FlashIdIsTheThreeBytesTheFlashSends) {
    uint8_t id[3] = {};
    EXPECT_EQ(spi_GetFlashID(id), 0);
    // {0xEF, 0x40, 0x16} is the id the fixture's default device answers with.
    EXPECT_EQ(std::vector<uint8_t>(id, id + 3), (std::vector<uint8_t>{0xEF, 0x40, 0x16}));
}

// Builds its own device and server instead of using the fixture, because the id is passed to the
// device's constructor.
TEST(SpiEngineFlashId, ReportsAConfiguredId) {
    devsim::DeviceConfig config;
    config.flash_id = {0xC2, 0x20, 0x17};
    devsim::Device device(config);
    devsim::Server server(device);
    // An ASSERT inside the lambda returns only from the lambda. The check on the printed greeting
    // that follows is what stops the test if the link did not come up.
    Outcome greeting = capture_run([&] {
        ASSERT_EQ(open_link("127.0.0.1", server.port()), 0);
        ASSERT_EQ(greet_device(), 0);
    });
    ASSERT_EQ(greeting.output, "connect success!\n");
    uint8_t id[3] = {};
    EXPECT_EQ(spi_GetFlashID(id), 0);
    close_link();
    EXPECT_EQ(std::vector<uint8_t>(id, id + 3), (std::vector<uint8_t>{0xC2, 0x20, 0x17}));
}

// A register the device refuses makes the command report it, each in its own way.
struct RefusedRegisterCase {
    const char* name;
    uint16_t refused_register;
    // Runs the command and answers whether it reported the failure in that command's own form: -1,
    // a 0xFF status, a non-zero return, or PAGE_NOT_SENT.
    std::function<bool()> reports_failure;
};

TEST_F(SpiEngineTest, CommandsReportARefusedRegisterExchange) {
    using namespace devsim;
    // Declared static so the capture-less lambdas below can use it, since a lambda may name a
    // variable with static storage without capturing it.
    static const uint8_t address[3] = {0x00, 0x01, 0x00};
    // Static for the same reason as the address above. The lambdas only pass the page's bytes to
    // the page program.
    static const std::array<uint8_t, PAGE_SIZE> page = numbered_page();
    const std::vector<RefusedRegisterCase> cases = {
        {"data read", SPI_CTRL_REG,
         [] {
             uint8_t word[4];
             return spi_read32bit(address, word) == -1;
         }},
        {"status read reads as busy", SPI_CTRL_REG,
         [] { return spi_ReadChipStatus_S7_S0() == 0xFF; }},
        {"id, setup refused", SPI_SETUP_REG,
         [] {
             uint8_t id[3];
             return spi_GetFlashID(id) != 0;
         }},
        {"id, command refused", SPI_CMD_REG,
         [] {
             uint8_t id[3];
             return spi_GetFlashID(id) != 0;
         }},
        {"chip erase", SPI_CTRL_REG, [] { return spi_ChipErase() != 0; }},
        {"page head", SPI_PAGE_HEAD_REG,
         [] { return spi_Write1page(address, page.data()) == PAGE_NOT_SENT; }},
        {"page tail", SPI_PAGE_TAIL_REG,
         [] { return spi_Write1page(address, page.data()) == PAGE_NOT_SENT; }},
    };
    for (const RefusedRegisterCase& refused : cases) {
        SCOPED_TRACE(refused.name);
        // The assignment replaces the refused register of the previous case; the other fault
        // fields are untouched.
        device.update_faults(
            [&](devsim::Faults& faults) { faults.nak_register = refused.refused_register; });
        // Taken before the run, so only the polls this case causes are counted.
        uint64_t status_reads_before = status_reads();
        bool reported = false;
        // capture_run keeps the command's printed text out of the test output. The text is not
        // checked, because each command reports in its own way.
        capture_run([&] { reported = refused.reports_failure(); });
        EXPECT_TRUE(reported);
        // A page the device did not take is not polled for.
        if (refused.refused_register >= SPI_PAGE_HEAD_REG) {
            // Only cases whose refused register is at or above SPI_PAGE_HEAD_REG get this
            // poll-count check.
            EXPECT_EQ(status_reads(), status_reads_before);
        }
    }
    // Across all seven cases no page may reach the flash, including the two page cases whose head
    // or tail was refused.
    EXPECT_EQ(device.counters().pages_programmed, 0u);
}

TEST_F(SpiEngineTest, PageLandsByteForByte) {
    using namespace devsim;
    const std::array<uint8_t, PAGE_SIZE> page = numbered_page();
    // {0x12, 0x34, 0x00} is flash address 0x123400, where the page is expected further down.
    const uint8_t address[3] = {0x12, 0x34, 0x00};
    int result = 0;
    Outcome outcome = capture_run([&] { result = spi_Write1page(address, page.data()); });
    EXPECT_EQ(result, PAGE_PROGRAMMED);
    EXPECT_EQ(outcome.output, "");
    // A page program that finds the flash ready on its first poll records no pause of either kind.
    EXPECT_TRUE(recorded_pauses().seconds.empty());
    EXPECT_TRUE(recorded_pauses().microseconds.empty());

    // Every byte outside the page must still hold 0xFF, the value the device's flash starts with.
    std::vector<uint8_t> expected_flash(devsim::FLASH_SIZE, 0xFF);
    std::copy(page.begin(), page.end(), expected_flash.begin() + 0x123400);
    // EXPECT_TRUE on ==, so a mismatch reports only false rather than printing the flash contents.
    EXPECT_TRUE(device.flash() == expected_flash);

    // Head with bytes 0-3, 31 data writes, tail with bytes 252-255, one status poll.
    std::vector<SpiExchange> exchanges = {
        spi_write_of(SPI_CMD_REG, {0x06}),
        spi_write_of(SPI_CTRL_REG, {0xE0, 0x10}),
        spi_write_of(SPI_PAGE_HEAD_REG,
                     {0x02, 0x12, 0x34, 0x00, page[0], page[1], page[2], page[3]}),
    };
    // 31 data writes of 8 bytes cover page bytes 4 to 251: k = 0 takes bytes 4..11 and k = 30
    // takes bytes 244..251. The tail then carries bytes 252..255.
    for (int k = 0; k < 31; ++k) {
        exchanges.push_back(spi_write_of(
            SPI_PAGE_DATA_REG,
            std::vector<uint8_t>(page.begin() + 4 + 8 * k, page.begin() + 12 + 8 * k)));
    }
    exchanges.push_back(
        spi_write_of(SPI_PAGE_TAIL_REG, {page[252], page[253], page[254], page[255]}));
    // The single status poll uses command 0x05, control 0xF0 0x11, then a read of the control
    // register, which is the same traffic as a status read.
    exchanges.push_back(spi_write_of(SPI_CMD_REG, {0x05}));
    exchanges.push_back(spi_write_of(SPI_CTRL_REG, {0xF0, 0x11}));
    exchanges.push_back(spi_read_of(SPI_CTRL_REG));
    expect_exchanges(register_requests(device), exchanges);
}

// How many status reads a page stays busy for, and what the page program makes of it.
struct BusyPageCase {
    // The number of status reads the device answers busy for this page before it shows ready.
    unsigned busy_reads;
    // The number of status reads the page program is expected to make.
    uint64_t polls;
    // The page program's expected return.
    int result;
    // The exact text expected to be printed, empty when the page is programmed.
    std::string output;
};

class PageStatusPollTest : public SpiEngineTest,
                           public ::testing::WithParamInterface<BusyPageCase> {};

TEST_P(PageStatusPollTest, PollsBackToBackUntilReadyOr250Polls) {
    const BusyPageCase& busy = GetParam();
    const uint8_t address[3] = {0x00, 0x02, 0x00};
    device.update_faults([&](devsim::Faults& faults) {
        // 0x200 matches the page address {0x00, 0x02, 0x00}, so only this page is held busy.
        faults.busy_page = 0x200;
        faults.busy_page_reads = busy.busy_reads;
    });
    const std::array<uint8_t, PAGE_SIZE> page = numbered_page();
    int result = 0;
    // The page program's printed text is captured so it can be compared with the case's expected
    // output.
    Outcome outcome = capture_run([&] { result = spi_Write1page(address, page.data()); });
    EXPECT_EQ(result, busy.result);
    EXPECT_EQ(status_reads(), busy.polls);
    EXPECT_EQ(outcome.output, busy.output);
    // The polls run back to back: no pause is recorded, however many polls are made.
    EXPECT_TRUE(recorded_pauses().seconds.empty());
    EXPECT_TRUE(recorded_pauses().microseconds.empty());
}

// With b busy reads the page is programmed after b + 1 polls, as long as b + 1 stays below 250;
// for example, 248 busy reads end ready on poll 249. From 249 busy reads on, polling stops at 250
// with PAGE_STAYED_BUSY.
INSTANTIATE_TEST_SUITE_P(
    BusyReads, PageStatusPollTest,
    ::testing::Values(BusyPageCase{0, 1, PAGE_PROGRAMMED, ""},
                      BusyPageCase{1, 2, PAGE_PROGRAMMED, ""},
                      BusyPageCase{248, 249, PAGE_PROGRAMMED, ""},
                      // The 250th poll is a time-out even when it shows ready.
                      BusyPageCase{249, 250, PAGE_STAYED_BUSY, PAGE_STAYED_BUSY_MESSAGE},
                      BusyPageCase{250, 250, PAGE_STAYED_BUSY, PAGE_STAYED_BUSY_MESSAGE},
                      BusyPageCase{1000000, 250, PAGE_STAYED_BUSY, PAGE_STAYED_BUSY_MESSAGE}),
    [](const ::testing::TestParamInfo<BusyPageCase>& info) {
        // Names each instance after its busy count, such as busy_for_248. GoogleTest needs these
        // names to be unique across the values.
        return "busy_for_" + std::to_string(info.param.busy_reads);
    });

TEST_F(SpiEngineTest, ChipEraseErasesEverythingAndPausesThirteenSeconds) {
    // Starts from an all-zero flash, so the erase visibly sets every byte to 0xFF.
    device.fill_flash(0x00);
    EXPECT_EQ(spi_ChipErase(), 0);
    EXPECT_TRUE(device.flash() == std::vector<uint8_t>(devsim::FLASH_SIZE, 0xFF));
    EXPECT_EQ(device.counters().chip_erases, 1u);
    // The erase is followed by exactly one recorded second-pause, of 13 seconds.
    EXPECT_EQ(recorded_pauses().seconds, std::vector<unsigned>{13});
}

// The erase status check: the status it finds, what it prints and whether it pauses.
struct EraseStatusCase {
    const char* name;
    // Puts the device into the state under test before the check runs, and may itself run
    // commands.
    std::function<void(devsim::Device&)> prepare;
    // The return expected from spi_ChipEraseStatus.
    bool ready;
    std::string output;
    // The second-pauses the check is expected to record, one of 1 second when it finds the flash
    // busy.
    std::vector<unsigned> pauses;
};

class EraseStatusTest : public SpiEngineTest,
                        public ::testing::WithParamInterface<EraseStatusCase> {};

TEST_P(EraseStatusTest, PrintsABusyStatusAndPausesASecond) {
    const EraseStatusCase& erase = GetParam();
    erase.prepare(device);
    // Clears the pauses recorded by prepare, such as the chip erase's 13 seconds, so only the
    // check's own pauses are compared.
    clear_recorded_pauses();
    bool ready = false;
    // The check's printed status line is captured for comparison with the case.
    Outcome outcome = capture_run([&] { ready = spi_ChipEraseStatus(); });
    EXPECT_EQ(ready, erase.ready);
    EXPECT_EQ(outcome.output, erase.output);
    EXPECT_EQ(recorded_pauses().seconds, erase.pauses);
}

INSTANTIATE_TEST_SUITE_P(
    Flash, EraseStatusTest,
    ::testing::Values(EraseStatusCase{"ready", [](devsim::Device&) {}, true, "", {}},
                      // Busy and still write-enabled: status 0x03, printed without leading zeros.
                      EraseStatusCase{"erasing",
                                      [](devsim::Device& device) {
                                          // With erase_busy_reads at 5, the erase that has just
                                          // started still shows busy when the check reads the
                                          // status.
                                          device.set_timing({.erase_busy_reads = 5});
                                          spi_ChipErase();
                                      },
                                      false,
                                      "read status register0  3\n",
                                      {1}},
                      // A status that cannot be read is no proof that the erase is over.
                      EraseStatusCase{"unreadable",
                                      [](devsim::Device& device) {
                                          // Refusing the control register makes the status read
                                          // report 0xFF, as in the refused-register test. The
                                          // check prints that as ff and does not count it as
                                          // ready.
                                          device.update_faults([](devsim::Faults& faults) {
                                              faults.nak_register = devsim::SPI_CTRL_REG;
                                          });
                                      },
                                      false,
                                      "read status register0  ff\n",
                                      {1}}),
    [](const ::testing::TestParamInfo<EraseStatusCase>& info) { return info.param.name; });

}  // namespace
