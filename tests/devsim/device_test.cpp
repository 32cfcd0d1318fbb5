// The virtual device driven datagram by datagram, without sockets.
#include "devsim/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace devsim {
namespace {

using Bytes = std::vector<uint8_t>;
using Page = std::array<uint8_t, FLASH_PAGE_SIZE>;

// The 18-byte greeting, ending in a zero byte; one test changes a single byte of it to make a
// malformed datagram.
Bytes greeting() {
    return Bytes{'e', 'y', 'o', 'k', 'q', 'g', 'a', 'w', 'b',
                 'x', 'v', 'x', 'q', 'q', 'z', 'n', 'e', 0};
}

// Byte 0 is 0x80, byte 1 stays zero and bytes 2 and 3 hold the register high byte first: 0x1234
// gives 80 00 12 34, then zeros up to READ_REQUEST_SIZE.
Bytes read_request(uint16_t reg) {
    Bytes request(READ_REQUEST_SIZE, 0);
    request[0] = 0x80;
    request[2] = reg >> 8;
    request[3] = reg & 0xFF;
    return request;
}

// Same register layout with byte 0 zero and the 8-byte value from byte 4 on; a write differs from
// a read both in byte 0 and in size.
Bytes write_request(uint16_t reg, const RegisterValue& value) {
    Bytes request(WRITE_REQUEST_SIZE, 0);
    request[2] = reg >> 8;
    request[3] = reg & 0xFF;
    std::copy(value.begin(), value.end(), request.begin() + 4);
    return request;
}

// Direction in byte 0, the 16-bit code high byte first in bytes 1 and 2, byte 3 zero, and the
// 32-bit argument high byte first in bytes 4 to 7; argument 28 leaves 00 00 00 1c there.
RegisterValue task_command(uint8_t direction, uint16_t code, uint32_t argument) {
    return {direction,
            static_cast<uint8_t>(code >> 8),
            static_cast<uint8_t>(code),
            0,
            static_cast<uint8_t>(argument >> 24),
            static_cast<uint8_t>(argument >> 16),
            static_cast<uint8_t>(argument >> 8),
            static_cast<uint8_t>(argument)};
}

struct Reply {
    size_t size = 0;
    std::array<uint8_t, MAX_REPLY_SIZE> bytes{};
    // A reply shorter than two bytes has no mark and never counts as an ACK.
    bool ack() const { return size >= 2 && bytes[1] == ACK_MARK; }
    // Bytes 4 to 11, where a read reply carries the register value.
    RegisterValue value() const {
        RegisterValue v;
        std::copy_n(bytes.begin() + 4, 8, v.begin());
        return v;
    }
};

// A device plus the register-level moves a host program would make; every test ends with no
// refusals unless it inspected and cleared them.
class DeviceTest : public ::testing::Test {
  public:
    // Any refusal a test leaves uncleared fails it, so a test that expects refusals must collect
    // them with take_refusals before it ends.
    void TearDown() override {
        for (const Refusal& r : device.refusals()) ADD_FAILURE() << "refused: " << r.detail;
    }

    Reply send(const Bytes& request) {
        Reply reply;
        // handle returns the size of the reply it wrote, 0 when the device sent nothing back.
        reply.size = device.handle(request, reply.bytes);
        return reply;
    }
    RegisterValue read(uint16_t reg) {
        const Reply reply = send(read_request(reg));
        // A read reply is as long as the read request, and a write reply as long as the write
        // request.
        EXPECT_EQ(reply.size, READ_REQUEST_SIZE);
        EXPECT_TRUE(reply.ack()) << "read of " << reg;
        return reply.value();
    }
    void write(uint16_t reg, const RegisterValue& value) {
        const Reply reply = send(write_request(reg, value));
        EXPECT_EQ(reply.size, WRITE_REQUEST_SIZE);
        EXPECT_TRUE(reply.ack()) << "write of " << reg;
    }

    // Byte 0 of the task register is the status. Each call is one poll, and the tests below show a
    // task moving from busy to idle only as polls come in.
    uint8_t task_status() { return read(TASK_REG)[0]; }
    // Posts a task and polls until the host is done with it; returns the busy polls seen.
    int run_task(uint8_t direction, uint16_t code, uint32_t argument) {
        write(TASK_REG, task_command(direction, code, argument));
        int busy_polls = 0;
        while (task_status() != TASK_STATUS_IDLE && busy_polls < 100) ++busy_polls;
        return busy_polls;
    }

    // One SPI transaction: command bytes, then the control value; returns the read-back.
    RegisterValue spi(RegisterValue command, uint8_t counts) {
        write(SPI_CMD_REG, command);
        // High nibble of counts: command bytes sent; low nibble: bytes read back. With a read, the
        // control byte is 0xF0 and the register is read afterwards; otherwise it is 0xE0 and
        // nothing is read.
        const bool reads = (counts & 0x0F) != 0;
        write(SPI_CTRL_REG, {static_cast<uint8_t>(reads ? 0xF0 : 0xE0), counts});
        return reads ? read(SPI_CTRL_REG) : RegisterValue{};
    }
    uint8_t flash_status() { return spi({0x05}, 0x11)[0]; }
    void write_enable() { spi({0x06}, 0x10); }
    // Opcode plus three address bytes, high first: 260 goes as 00 01 04. Counts 0x40 | count sends
    // four command bytes and reads `count` bytes.
    RegisterValue read_data(uint32_t address, uint8_t count = 4) {
        return spi({0x03, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                    static_cast<uint8_t>(address)},
                   static_cast<uint8_t>(0x40 | count));
    }
    // Opcode 0x02, the three address bytes and the page's first four bytes fill the 8-byte head
    // value.
    void page_head(uint32_t address, const Page& page) {
        write(SPI_PAGE_HEAD_REG,
              {0x02, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
               static_cast<uint8_t>(address), page[0], page[1], page[2], page[3]});
    }
    // Each write carries 8 page bytes from byte 4 on, so 31 writes cover bytes 4 to 251. A 32nd
    // write wraps through k % 31 and sends bytes 4 to 11 again.
    void page_data(const Page& page, int writes) {
        for (int k = 0; k < writes; ++k) {
            RegisterValue v;
            std::copy_n(page.begin() + 4 + 8 * (k % 31), 8, v.begin());
            write(SPI_PAGE_DATA_REG, v);
        }
    }
    // Bytes 252 to 255 finish the page; the 0x5A filler in the second half is never stored, as the
    // page program test checks.
    void page_tail(const Page& page) {
        write(SPI_PAGE_TAIL_REG,
              {page[252], page[253], page[254], page[255], 0x5A, 0x5A, 0x5A, 0x5A});
    }
    // Head, 31 data writes and tail make 4 + 248 + 4 = 256 bytes.
    void program_page(uint32_t address, const Page& page) {
        page_head(address, page);
        page_data(page, 31);
        page_tail(page);
    }

    // Returns the kinds in the device's order and clears them, so TearDown sees only refusals that
    // come later.
    std::vector<RefusalKind> take_refusals() {
        std::vector<RefusalKind> kinds;
        for (const Refusal& r : device.refusals()) kinds.push_back(r.kind);
        device.clear_refusals();
        return kinds;
    }

    Device device;
};

// Byte i holds start + i modulo 256, so every read shows which offset came back:
// counting_page(0x40) has 0x44 at offset 4.
Page counting_page(uint8_t start) {
    Page page;
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(start + i);
    return page;
}

// --- Datagrams ------------------------------------------------------------------------------

TEST_F(DeviceTest, AnswersGreetingReadAndWriteInTheirFormats) {
    const Reply hello = send(greeting());
    ASSERT_EQ(hello.size, 18u);
    // The greeting's reply carries its answer text from byte 3 on.
    EXPECT_EQ(std::memcmp(hello.bytes.data() + 3, "connectok", 9), 0);

    const Reply written = send(write_request(0x1234, {1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_EQ(written.size, 18u);
    EXPECT_EQ(written.bytes[1], ACK_MARK);

    const Reply read = send(read_request(0x1234));
    ASSERT_EQ(read.size, 22u);
    EXPECT_EQ(read.bytes[1], ACK_MARK);
    EXPECT_EQ(read.bytes[2], 0x12);
    EXPECT_EQ(read.bytes[3], 0x34);
    EXPECT_EQ(read.value(), (RegisterValue{1, 2, 3, 4, 5, 6, 7, 8}));
    // The write is stored in the device, not only echoed in the reply.
    EXPECT_EQ(device.register_value(0x1234), (RegisterValue{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(DeviceTest, RefusesMalformedDatagramsWithoutReply) {
    Bytes typo = greeting();
    typo[5] = 'x';
    Bytes long_read = read_request(0x10);
    long_read.push_back(0);
    Bytes read_marked_write = write_request(0x10, {});
    read_marked_write[0] = 0x80;
    Bytes second_byte_set = read_request(0x10);
    second_byte_set[1] = 1;
    // Each datagram breaks one rule: empty, a lone 0x80, 21 bytes (between the two sizes), one
    // greeting byte changed, a read one byte too long, write size with a read's first byte, byte 1
    // nonzero, and 22 bytes starting with 0x41.
    const std::vector<Bytes> malformed = {{},
                                          {0x80},
                                          Bytes(21, 0),
                                          typo,
                                          long_read,
                                          read_marked_write,
                                          second_byte_set,
                                          Bytes(22, 0x41)};
    for (const Bytes& request : malformed) {
        EXPECT_EQ(send(request).size, 0u) << request.size() << " bytes";
    }
    // Each datagram is refused as malformed exactly once, and none gets a reply.
    EXPECT_EQ(take_refusals(),
              std::vector<RefusalKind>(malformed.size(), RefusalKind::malformed_request));
}

TEST_F(DeviceTest, SurvivesRandomDatagramsAndNeverWritesBeyondTheReplyBuffer) {
    // The fixed seed makes all 20000 datagrams the same on every run, so any failure repeats.
    std::mt19937 random(7);
    Device fuzzed;
    for (int round = 0; round < 20000; ++round) {
        Bytes request(random() % 40);
        for (auto& b : request) b = static_cast<uint8_t>(random());
        // About half get a valid first byte and a zero second byte, so more of them pass the first
        // format checks instead of all being refused at once.
        if (!request.empty() && random() % 2) request[0] = random() % 2 ? 0x80 : 0x00;
        if (request.size() > 1 && random() % 2) request[1] = 0;
        std::array<uint8_t, 12> reply;  // smaller than a read reply: must be cut, not overrun
        // handle may cut a reply to fit the buffer it is given, but it must never report more
        // bytes than that buffer holds.
        EXPECT_LE(fuzzed.handle(request, reply), reply.size());
    }
}

// --- Mailbox and EEPROM ---------------------------------------------------------------------

TEST_F(DeviceTest, DefaultEepromHoldsPlausibleSettings) {
    const Eeprom e = device.eeprom();
    // Laid out as the settings fields: MAC at 0 to 5, address and big-endian port 5000 at 8 to 13,
    // multicast flag off at 16, group and TS port 1234 at 24 to 29.
    EXPECT_EQ(Bytes(e.begin(), e.begin() + 6), (Bytes{0x02, 0x5a, 0x52, 0x56, 0x49, 0x4b}));
    EXPECT_EQ(Bytes(e.begin() + 8, e.begin() + 14), (Bytes{127, 0, 0, 1, 5000 >> 8, 5000 & 0xFF}));
    EXPECT_EQ(e[16], 0);
    EXPECT_EQ(Bytes(e.begin() + 24, e.begin() + 30), (Bytes{239, 0, 0, 1, 1234 >> 8, 1234 & 0xFF}));
    EXPECT_EQ(device.eeprom_endpoint(), (Endpoint{{127, 0, 0, 1}, 5000}));
}

TEST_F(DeviceTest, TaskStatusIsBusyForOnePollAndTheTaskLandsWhenItReturnsToIdle) {
    EXPECT_EQ(task_status(), TASK_STATUS_IDLE);
    write(TASK_DATA_REG, {0xAA, 0xBB});
    // Moves the two data-register bytes to EEPROM offset 28, the first byte of the TS port.
    write(TASK_REG, task_command(TASK_WRITE, EEPROM_TASK + 2, 28));
    EXPECT_NE(task_status(), TASK_STATUS_IDLE);
    // While the status still reads busy, offset 28 keeps its old byte; the task lands only at the
    // poll that returns idle.
    EXPECT_EQ(device.eeprom()[28], 1234 >> 8) << "carried out before the host finished";
    EXPECT_EQ(task_status(), TASK_STATUS_IDLE);
    EXPECT_EQ(device.eeprom()[28], 0xAA);
    EXPECT_EQ(device.eeprom()[29], 0xBB);
    EXPECT_EQ(task_status(), TASK_STATUS_IDLE);

    // With task_busy_polls = 3, run_task counts exactly three busy polls before the status reads
    // idle.
    device.set_timing(Timing{.task_busy_polls = 3});
    EXPECT_EQ(run_task(TASK_READ, EEPROM_TASK + 1, 0), 3);
}

TEST_F(DeviceTest, EepromTasksMoveExactlyTheirBytesAndWrapAt256) {
    Eeprom content;
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i);
    struct Case {
        unsigned count;
        uint32_t offset;
        RegisterValue expected_read;  // bytes beyond the count come back as zero
    };
    // Counts 1 to 8 at several offsets. The last two cases cross byte 255 and show that the offset
    // is taken modulo 256: 0x1FF reads byte 255, then byte 0.
    const Case cases[] = {
        {1, 16, {16}},
        {2, 12, {12, 13}},
        {4, 8, {8, 9, 10, 11}},
        {6, 0, {0, 1, 2, 3, 4, 5}},
        {8, 24, {24, 25, 26, 27, 28, 29, 30, 31}},
        {4, 254, {254, 255, 0, 1}},
        {2, 0x1FF, {255, 0}},  // only the low address bits reach a 256-byte part
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " bytes at " << c.offset);
        device.set_eeprom(content);
        // Fills the data register with 0xEE first, so a read that left bytes beyond its count
        // untouched would show them instead of zeros.
        write(TASK_DATA_REG, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
        run_task(TASK_READ, EEPROM_TASK + c.count, c.offset);
        EXPECT_EQ(read(TASK_DATA_REG), c.expected_read);

        write(TASK_DATA_REG, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7});
        run_task(TASK_WRITE, EEPROM_TASK + c.count, c.offset);
        Eeprom expected = content;
        // Only the count's bytes change, and they wrap at 256: 4 bytes at 254 land at 254, 255, 0
        // and 1.
        for (unsigned i = 0; i < c.count; ++i) expected[(c.offset + i) % 256] = 0xC0 + i;
        EXPECT_EQ(device.eeprom(), expected);
    }
}

TEST_F(DeviceTest, UnknownTasksFinishWithoutEffectAndAreRefused) {
    const Eeprom before = device.eeprom();
    const RegisterValue commands[] = {
        task_command(TASK_READ, EEPROM_TASK, 0),       // no byte count
        task_command(TASK_WRITE, EEPROM_TASK + 9, 0),  // more than the register holds
        task_command(TASK_READ, RESET_TASK, 0),        // a reset is a write task
        task_command(0x40, EEPROM_TASK + 1, 0),        // no such direction
        task_command(TASK_WRITE, 0x1234, 0),
    };
    for (const RegisterValue& command : commands) {
        write(TASK_DATA_REG, {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99});
        write(TASK_REG, command);
        // A refused task still shows one busy poll before it returns to idle, just as a valid task
        // does.
        EXPECT_NE(task_status(), TASK_STATUS_IDLE);
        EXPECT_EQ(task_status(), TASK_STATUS_IDLE);
    }
    // None of them touched the EEPROM, and none reset the host, not even the reset code sent as a
    // read task.
    EXPECT_EQ(device.eeprom(), before);
    EXPECT_EQ(device.counters().host_resets, 0u);
    EXPECT_EQ(take_refusals(), std::vector<RefusalKind>(5, RefusalKind::unknown_task));
}

TEST_F(DeviceTest, ATaskCommandWhileBusyIsRefused) {
    write(TASK_REG, task_command(TASK_READ, EEPROM_TASK + 1, 0));
    // The second command comes before any status poll, while the first task is still busy.
    write(TASK_REG, task_command(TASK_WRITE, EEPROM_TASK + 1, 0));
    EXPECT_EQ(take_refusals(), std::vector<RefusalKind>{RefusalKind::task_while_busy});
}

TEST_F(DeviceTest, ResetTaskTellsTheServerToRereadTheSettings) {
    write(TASK_REG, task_command(TASK_WRITE, RESET_TASK, 0));
    EXPECT_NE(task_status(), TASK_STATUS_IDLE);
    Reply reply;
    Delivery delivery;
    // The four-argument handle also fills a Delivery; the poll that finishes the reset task sets
    // host_reset in it.
    device.handle(read_request(TASK_REG), reply.bytes, Endpoint{}, delivery);
    EXPECT_TRUE(delivery.host_reset);
    EXPECT_EQ(device.counters().host_resets, 1u);
}

TEST_F(DeviceTest, HostHoldsTheSettingsMemoryForTheChosenReadsOrSeconds) {
    EXPECT_EQ(read(HOST_CTRL_REG)[0], 0);
    // host_hold_reads = 3: the next three reads of the host control register show 1, and the
    // fourth shows 0 again.
    device.update_faults([](Faults& f) { f.host_hold_reads = 3; });
    EXPECT_EQ(read(HOST_CTRL_REG)[0], 1);
    EXPECT_EQ(read(HOST_CTRL_REG)[0], 1);
    EXPECT_EQ(read(HOST_CTRL_REG)[0], 1);
    EXPECT_EQ(read(HOST_CTRL_REG)[0], 0);

    // host_hold_seconds keeps the register at 1 however many reads come, until the fault is set
    // back to zero.
    device.update_faults([](Faults& f) { f.host_hold_seconds = 30; });
    for (int i = 0; i < 10; ++i) EXPECT_EQ(read(HOST_CTRL_REG)[0], 1);
    device.update_faults([](Faults& f) { f.host_hold_seconds = 0; });
    EXPECT_EQ(read(HOST_CTRL_REG)[0], 0);

    // A write to the register is answered with an ACK like any other write, and it is counted.
    write(HOST_CTRL_REG, {0x80, 0x09, 0x04});
    EXPECT_EQ(device.counters().host_ctrl_writes, 1u);
}

TEST_F(DeviceTest, TaskStatusFaultsStopTheHostInEitherState) {
    // task_never_starts: the status never leaves idle and the reset never happens.
    device.update_faults([](Faults& f) { f.task_never_starts = true; });
    write(TASK_REG, task_command(TASK_WRITE, RESET_TASK, 0));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(task_status(), TASK_STATUS_IDLE);
    EXPECT_EQ(device.counters().host_resets, 0u);

    // task_never_finishes keeps the task busy through 200 polls; once the faults are cleared, the
    // next poll finishes it and the reset is counted.
    device.update_faults([](Faults& f) { f = Faults{.task_never_finishes = true}; });
    write(TASK_REG, task_command(TASK_WRITE, RESET_TASK, 0));
    for (int i = 0; i < 200; ++i) EXPECT_NE(task_status(), TASK_STATUS_IDLE);
    device.set_faults(Faults{});
    EXPECT_EQ(task_status(), TASK_STATUS_IDLE);
    EXPECT_EQ(device.counters().host_resets, 1u);
}

// --- SPI engine and flash -------------------------------------------------------------------

TEST_F(DeviceTest, IdentifiesTheFlash) {
    // A setup value 0x01 and a one-byte 0xAB command go out before the ID read; 0x9F with counts
    // 0x13 reads three ID bytes.
    write(SPI_SETUP_REG, {0x01});
    spi({0xAB}, 0x10);
    EXPECT_EQ(spi({0x9F}, 0x13), (RegisterValue{0xEF, 0x40, 0x16}));

    // A device built with a different flash_id answers 0x9F with that ID, driven here through raw
    // handle calls.
    Device other(DeviceConfig{.flash_id = {0xC2, 0x20, 0x16}});
    Reply reply;
    other.handle(write_request(SPI_CMD_REG, {0x9F}), reply.bytes);
    other.handle(write_request(SPI_CTRL_REG, {0xF0, 0x13}), reply.bytes);
    other.handle(read_request(SPI_CTRL_REG), reply.bytes);
    EXPECT_EQ(reply.value(), (RegisterValue{0xC2, 0x20, 0x16}));
}

TEST_F(DeviceTest, ReadsDataAtAnyAddressForTheCountInTheControlValue) {
    const Page page = counting_page(0x40);
    device.write_flash(256, page);
    // The last two bytes and the first two are written, so a 4-byte read at FLASH_SIZE - 2 shows
    // the address wrapping to 0.
    device.write_flash(FLASH_SIZE - 2, Bytes{0xA1, 0xA2});
    device.write_flash(0, Bytes{0xB1, 0xB2});
    EXPECT_EQ(read_data(260), (RegisterValue{0x44, 0x45, 0x46, 0x47}));
    EXPECT_EQ(read_data(257, 1), (RegisterValue{0x41}));
    EXPECT_EQ(read_data(256, 8), (RegisterValue{0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47}));
    EXPECT_EQ(read_data(FLASH_SIZE - 2), (RegisterValue{0xA1, 0xA2, 0xB1, 0xB2}));
    EXPECT_EQ(read_data(0x100000), (RegisterValue{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(DeviceTest, ChipEraseNeedsWriteEnableAndClearsTheLatch) {
    // Filling with 0x00 makes an erase visible: without write enable, the chip erase is refused
    // and the zeros stay.
    device.fill_flash(0x00);
    spi({0xC7}, 0x10);
    EXPECT_EQ(take_refusals(), std::vector<RefusalKind>{RefusalKind::no_write_enable});
    EXPECT_EQ(read_data(0), (RegisterValue{0, 0, 0, 0}));

    write_enable();
    EXPECT_EQ(flash_status(), FLASH_STATUS_WEL);
    spi({0xC7}, 0x10);
    // A successful erase also clears the write-enable latch, so the status then reads 0.
    EXPECT_EQ(flash_status(), 0);
    const std::vector<uint8_t> flash = device.flash();
    EXPECT_EQ(std::count(flash.begin(), flash.end(), 0xFF), static_cast<long>(FLASH_SIZE));

    write_enable();
    spi({0x04}, 0x10);  // write disable
    // After enable then disable, the 0x60 erase finds no latch and is refused as well.
    spi({0x60}, 0x10);
    EXPECT_EQ(take_refusals(), std::vector<RefusalKind>{RefusalKind::no_write_enable});
}

TEST_F(DeviceTest, PageProgramOnlyClearsBitsAndIgnoresTheTailsSecondHalf) {
    // Preset to 0x0F to show that programming only clears bits: each stored byte is page[i] &
    // 0x0F, so 0x37 stores as 0x07.
    device.write_flash(512, Bytes(256, 0x0F));
    const Page page = counting_page(0);
    write_enable();
    program_page(512, page);
    EXPECT_EQ(flash_status(), 0) << "latch cleared, ready at the first status read";

    std::array<uint8_t, 256> stored;
    device.read_flash(512, stored);
    for (size_t i = 0; i < 256; ++i) ASSERT_EQ(stored[i], page[i] & 0x0F) << "byte " << i;
    std::array<uint8_t, 4> around;
    // The bytes just before and just after the page stay erased, so nothing spilled over.
    device.read_flash(508, std::span(around).first(4));
    EXPECT_EQ(around, (std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
    device.read_flash(768, around);
    EXPECT_EQ(around, (std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(device.counters().pages_programmed, 1u);
}

TEST_F(DeviceTest, RefusesPageProgramsOutOfSequenceOrWithoutWriteEnable) {
    const Page page = counting_page(0);
    struct Case {
        const char* name;
        std::function<void(DeviceTest&)> send;
        std::vector<RefusalKind> expected;
    };
    const Case cases[] = {
        {"no write enable",
         [&](DeviceTest& t) { t.program_page(0, page); },
         {RefusalKind::no_write_enable}},
        {"tail without head",
         [&](DeviceTest& t) {
             t.write_enable();
             t.page_tail(page);
         },
         {RefusalKind::page_sequence}},
        {"30 data writes",
         [&](DeviceTest& t) {
             t.write_enable();
             t.page_head(0, page);
             t.page_data(page, 30);
             t.page_tail(page);
         },
         {RefusalKind::page_sequence}},
        {"32 data writes",
         [&](DeviceTest& t) {
             t.write_enable();
             t.page_head(0, page);
             t.page_data(page, 32);
             t.page_tail(page);
         },
         {RefusalKind::page_sequence}},
        {"data without head",
         [&](DeviceTest& t) {
             t.write_enable();
             t.page_data(page, 31);
             t.page_tail(page);
         },
         {RefusalKind::page_sequence, RefusalKind::page_sequence}},
        {"head without opcode",
         [&](DeviceTest& t) {
             t.write_enable();
             t.write(SPI_PAGE_HEAD_REG, {0x03});
             t.page_data(page, 31);
             t.page_tail(page);
         },
         {RefusalKind::page_sequence, RefusalKind::page_sequence, RefusalKind::page_sequence}},
    };
    // Each case must produce exactly the listed refusals, in order, and program nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.send(*this);
        EXPECT_EQ(take_refusals(), c.expected);
        EXPECT_EQ(read_data(0), (RegisterValue{0xFF, 0xFF, 0xFF, 0xFF}));
        // Sends write disable, so no latch left by one case carries over into the next.
        spi({0x04}, 0x10);
    }
    EXPECT_EQ(device.counters().pages_programmed, 0u);
}

TEST_F(DeviceTest, RefusesEverythingButReadStatusWhileBusy) {
    // erase_busy_reads = 2: after the erase, two status reads show busy with the latch set, and
    // the third shows 0.
    device.set_timing(Timing{.erase_busy_reads = 2});
    write_enable();
    spi({0xC7}, 0x10);
    EXPECT_EQ(flash_status(), FLASH_STATUS_BUSY | FLASH_STATUS_WEL);
    read_data(0);
    write_enable();
    program_page(0, counting_page(0));
    // Refused commands do not use up the busy reads: both of them still come from status reads,
    // which is why three status reads are counted.
    EXPECT_EQ(take_refusals(),
              (std::vector<RefusalKind>{RefusalKind::flash_busy, RefusalKind::flash_busy,
                                        RefusalKind::flash_busy, RefusalKind::page_sequence,
                                        RefusalKind::page_sequence}));
    EXPECT_EQ(flash_status(), FLASH_STATUS_BUSY | FLASH_STATUS_WEL);
    EXPECT_EQ(flash_status(), 0);
    EXPECT_EQ(device.counters().flash_status_reads, 3u);
}

TEST_F(DeviceTest, BusyFaultsHoldTheFlashBusyForTheirPollCount) {
    device.update_faults([](Faults& f) {
        f.erase_never_ready = true;
        // erase_never_ready keeps the erase busy for as long as it is set; busy_page = 0x100 keeps
        // only that page's program busy, for 250 status reads.
        f.busy_page = 0x100;
    });
    write_enable();
    spi({0xC7}, 0x10);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(flash_status() & FLASH_STATUS_BUSY, 1);
    device.update_faults([](Faults& f) { f.erase_never_ready = false; });
    EXPECT_EQ(flash_status(), 0);

    for (uint32_t address : {0x000u, 0x100u, 0x200u}) {
        write_enable();
        program_page(address, counting_page(1));
        int busy_reads = 0;
        while (flash_status() & FLASH_STATUS_BUSY) ++busy_reads;
        EXPECT_EQ(busy_reads, address == 0x100 ? 250 : 0) << "page " << address;
    }
    // The page programmed after the slow one is stored; 1 is the first byte of counting_page(1).
    EXPECT_EQ(read_data(0x200, 1)[0], 1) << "the page after the slow one is programmed";
}

TEST_F(DeviceTest, RefusesTransactionsTheEngineCannotRun) {
    const std::pair<RegisterValue, RegisterValue> transactions[] = {
        {{0x03, 0, 0, 0}, {0xF0, 0x14}},  // read data without its address bytes
        {{0x05}, {0xE0, 0x11}},           // read count without a read phase
        {{0x05}, {0xF0, 0x10}},           // read phase without a count
        {{0x05}, {0x00, 0x11}},           // flags missing
        {{0x05}, {0xF0, 0x19}},           // more than the register holds
        {{0xD8, 0, 0, 0}, {0xE0, 0x40}},  // an opcode this flash does not know
    };
    for (const auto& [command, control] : transactions) {
        write(SPI_CMD_REG, command);
        write(SPI_CTRL_REG, control);
    }
    // Each of the six transactions is refused once, as a bad SPI transaction.
    EXPECT_EQ(take_refusals(), std::vector<RefusalKind>(6, RefusalKind::bad_spi_transaction));
}

// --- Faults and inspection ------------------------------------------------------------------

TEST_F(DeviceTest, TransportFaultsShapeTheReply) {
    struct Case {
        const char* name;
        Faults faults;
        Bytes request;
        size_t expected_size;
        int expected_mark;  // byte 1, or -1 when there is no reply
    };
    const Bytes read_spi = read_request(SPI_CTRL_REG);
    // Each case sets one fault: silent sends nothing, silent_register and nak_register affect only
    // their own register, long_reply sends 64 bytes, truncate_reply_to cuts the reply to 8, and
    // short_greeting answers the greeting with 8 bytes.
    const Case cases[] = {
        {"silent", {.silent = true}, read_spi, 0, -1},
        {"silent on the register", {.silent_register = SPI_CTRL_REG}, read_spi, 0, -1},
        {"silent on another register", {.silent_register = TASK_REG}, read_spi, 22, ACK_MARK},
        {"NAK on the register", {.nak_register = SPI_CTRL_REG}, read_spi, 22, NAK_MARK},
        {"long reply", {.long_reply = Times::once}, read_spi, 64, ACK_MARK},
        {"truncated reply", {.truncate_reply_to = 8}, read_spi, 8, ACK_MARK},
        {"short greeting", {.short_greeting = true}, greeting(), 8, ACK_MARK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // set_faults replaces the whole fault set, so each case runs with its own fault alone.
        device.set_faults(c.faults);
        const Reply reply = send(c.request);
        EXPECT_EQ(reply.size, c.expected_size);
        if (c.expected_mark >= 0) {
            EXPECT_EQ(reply.bytes[1], c.expected_mark);
        }
    }
    device.set_faults({.wrong_greeting = true});
    EXPECT_NE(std::memcmp(send(greeting()).bytes.data() + 3, "connectok", 9), 0);
}

TEST_F(DeviceTest, RefusedOrLostRequestsAreNotCarriedOut) {
    device.set_faults({.nak_register = 0x0100});
    EXPECT_FALSE(send(write_request(0x0100, {1})).ack());
    device.set_faults({.silent = true});
    EXPECT_EQ(send(write_request(0x0100, {2})).size, 0u);
    // Neither the NAKed write nor the unanswered one is stored; the register keeps its zero value.
    EXPECT_EQ(device.register_value(0x0100), RegisterValue{});
}

TEST_F(DeviceTest, AfterNRequestsFaultsCountEveryDatagram) {
    // The count covers every datagram, greeting included: three are answered and the fourth gets
    // nothing.
    device.set_faults({.silent_after = 3});
    EXPECT_EQ(send(greeting()).size, 18u);
    EXPECT_TRUE(send(read_request(0x50)).ack());
    EXPECT_TRUE(send(read_request(0x50)).ack());
    EXPECT_EQ(send(read_request(0x50)).size, 0u);

    device.set_faults({.nak_after = 5});
    // The count runs from the device's first datagram, not from set_faults: with four already
    // sent, nak_after = 5 answers one more and NAKs the next.
    EXPECT_TRUE(send(read_request(0x50)).ack());
    EXPECT_FALSE(send(read_request(0x50)).ack());
}

TEST_F(DeviceTest, DeliveryFaultsAreHandedToTheServer) {
    // handle does not act on these faults itself; it reports them in the Delivery for the server
    // to carry out.
    device.set_faults({.duplicate_reply = Times::once,
                       .extra_datagram = Times::always,
                       .delay_ms = 1500,
                       .delay_register = TASK_REG});
    Reply reply;
    Delivery first, second;
    device.handle(read_request(TASK_REG), reply.bytes, Endpoint{}, first);
    device.handle(read_request(0x0040), reply.bytes, Endpoint{}, second);
    EXPECT_TRUE(first.duplicate);
    EXPECT_FALSE(second.duplicate) << "once means once";
    // always puts an extra datagram ahead of both replies, while once marks only the first reply
    // as duplicated.
    EXPECT_TRUE(first.extra_datagram_first && second.extra_datagram_first);
    EXPECT_EQ(first.delay_ms, 1500u);
    EXPECT_EQ(second.delay_ms, 0u);

    // delay_request is an absolute request number: counters().requests + 2 picks the second of the
    // next two requests.
    device.set_faults({.delay_ms = 100, .delay_request = device.counters().requests + 2});
    device.handle(read_request(0x0040), reply.bytes, Endpoint{}, first);
    device.handle(read_request(0x0040), reply.bytes, Endpoint{}, second);
    EXPECT_EQ(first.delay_ms, 0u);
    EXPECT_EQ(second.delay_ms, 100u);
}

TEST_F(DeviceTest, RepliesEchoTheRequestUnlessTheEchoIsOff) {
    struct Case {
        const char* name;
        bool no_echo;
        Bytes request;
        Bytes expected_head;  // reply bytes 0..11
    };
    // With no_echo, the reply keeps only the mark and, for a read, the value; the echoed first
    // byte and register come back as zero.
    const Case cases[] = {
        {"write",
         false,
         write_request(0x1234, {1, 2, 3, 4, 5, 6, 7, 8}),
         {0x00, ACK_MARK, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"read", false, read_request(0x1234), {0x80, ACK_MARK, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"write, no echo",
         true,
         write_request(0x1234, {1, 2, 3, 4, 5, 6, 7, 8}),
         {0, ACK_MARK, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"read, no echo", true, read_request(0x1234), {0, ACK_MARK, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.set_faults({.no_echo = c.no_echo});
        const Reply reply = send(c.request);
        EXPECT_EQ(reply.size, c.request.size());
        EXPECT_EQ(Bytes(reply.bytes.begin(), reply.bytes.begin() + 12), c.expected_head);
    }
    // The writes were stored with and without echo, and the greeting reply is not affected by
    // no_echo.
    EXPECT_EQ(device.register_value(0x1234), (RegisterValue{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(std::memcmp(send(greeting()).bytes.data() + 3, "connectok", 9), 0);
}

TEST_F(DeviceTest, ADroppedWriteEnableIsNeitherAnsweredNorCarriedOut) {
    // drop_write_enable_number = 2 drops only the second write-enable command: it gets no reply
    // and sets no latch.
    device.set_faults({.drop_write_enable_number = 2});
    const Bytes write_enable_command = write_request(SPI_CMD_REG, {0x06});
    const Bytes write_disable_command = write_request(SPI_CMD_REG, {0x04});
    const Bytes run_it = write_request(SPI_CTRL_REG, {0xE0, 0x10});
    std::vector<bool> latched;
    for (int number = 1; number <= 3; ++number) {
        send(write_disable_command);
        send(run_it);
        const bool answered = send(write_enable_command).size > 0;
        EXPECT_EQ(answered, number != 2) << number;
        send(run_it);  // the disable command again where the enable was lost
        latched.push_back(device.write_enabled());
    }
    // In round 2 the command register still held 0x04 when it was run, so the latch stayed off.
    EXPECT_EQ(latched, (std::vector<bool>{true, false, true}));

    device.set_faults({.drop_write_enable = Times::once});
    EXPECT_EQ(send(write_enable_command).size, 0u);
    EXPECT_EQ(send(write_enable_command).size, WRITE_REQUEST_SIZE);
    const Counters counters = device.counters();
    // Five write-enable commands are counted, dropped ones included; the two dropped ones are the
    // only requests left without a reply.
    EXPECT_EQ(counters.write_enable_commands, 5u);
    EXPECT_EQ(counters.write_enables_dropped, 2u);
    EXPECT_EQ(counters.replies, counters.requests - 2);
}

TEST_F(DeviceTest, ADroppedPageIsAnsweredAndTimedAsUsualButNotStored) {
    device.set_timing(Timing{.program_busy_reads = 2});
    // 0x1A5 lies in the page at 0x100, so the first program there is dropped; with once, the
    // second program there is stored.
    device.set_faults({.drop_page = 0x1A5, .drop_page_times = Times::once});
    const Page page = counting_page(3);
    const RegisterValue stored{3, 4, 5, 6}, erased{0xFF, 0xFF, 0xFF, 0xFF};
    const std::pair<uint32_t, RegisterValue> programs[] = {
        {0x000, stored}, {0x100, erased}, {0x200, stored}, {0x100, stored}};
    for (const auto& [address, expected] : programs) {
        write_enable();
        program_page(address, page);  // every write answered with an ACK
        // The dropped page shows the same two busy reads as a stored one, so status polling cannot
        // tell them apart.
        EXPECT_EQ(flash_status(), FLASH_STATUS_BUSY | FLASH_STATUS_WEL) << address;
        EXPECT_EQ(flash_status(), FLASH_STATUS_BUSY | FLASH_STATUS_WEL) << address;
        EXPECT_EQ(flash_status(), 0) << address;
        EXPECT_EQ(read_data(address), expected) << address;
    }
    // pages_programmed counts the dropped page as well; pages_not_stored counts it separately.
    EXPECT_EQ(device.counters().pages_programmed, 4u);
    EXPECT_EQ(device.counters().pages_not_stored, 1u);

    device.set_timing(Timing{});
    device.set_faults({.drop_page = 0x300});  // always
    // Both attempts at 0x300 are lost, which brings pages_not_stored from 1 to 3.
    for (int attempt = 0; attempt < 2; ++attempt) {
        write_enable();
        program_page(0x300, page);
    }
    EXPECT_EQ(read_data(0x300), erased);
    EXPECT_EQ(device.counters().pages_not_stored, 3u);
}

TEST_F(DeviceTest, RequestLogKeepsWhatArrivedOnlyWhileSwitchedOn) {
    // A request sent before set_request_log(true) is not logged.
    send(read_request(0x0040));
    EXPECT_TRUE(device.request_log().empty());

    device.set_request_log(true);
    send(greeting());
    write(SPI_CMD_REG, {0x9F});
    send(Bytes{1, 2, 3});
    // Clears the malformed datagram's refusal so TearDown does not fail the test.
    device.clear_refusals();
    const std::vector<LogEntry> log = device.request_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].kind, RequestKind::greeting);
    EXPECT_EQ(log[0].response, Response::greeting);
    EXPECT_EQ(log[1].kind, RequestKind::write);
    EXPECT_EQ(log[1].reg, SPI_CMD_REG);
    EXPECT_EQ(log[1].value, (RegisterValue{0x9F}));
    // A logged write keeps its register, its value and its datagram size, 18 bytes here.
    EXPECT_EQ(log[1].size, 18u);
    EXPECT_EQ(log[2].kind, RequestKind::malformed);
    EXPECT_EQ(log[2].response, Response::none);

    device.clear_request_log();
    device.set_request_log(false);
    send(greeting());
    EXPECT_TRUE(device.request_log().empty());
    // requests counts every datagram, logged or not: five were sent in this test.
    EXPECT_EQ(device.counters().requests, 5u);
}

}  // namespace
}  // namespace devsim
