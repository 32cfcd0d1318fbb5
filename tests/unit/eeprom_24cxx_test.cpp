// The settings memory: spans cut into EEPROM tasks, remainder first, offsets wrapping at 65536.
#include <cstdio>
#include <string>
#include <vector>

#include "settings/eeprom_24cxx.h"
#include "support/device_fixture.h"
#include "support/request_text.h"

namespace {

// "80 09 04 00 00 00 00 08" for a read task of code 0x0904 and argument 8.
std::string task(bool read, unsigned code, unsigned argument) {
    char text[32];
    std::snprintf(text, sizeof text, "%02x %02x %02x 00 %02x %02x %02x %02x", read ? 0x80 : 0x00,
                  code >> 8, code & 0xff, argument >> 24, (argument >> 16) & 0xff,
                  (argument >> 8) & 0xff, argument & 0xff);
    return text;
}

struct ChunkCase {
    uint16_t offset;
    uint16_t count;
    std::vector<std::pair<unsigned, unsigned>> tasks;  // code, argument, in order
};

const std::vector<ChunkCase> CHUNK_CASES = {
    {8, 4, {{0x0904, 8}}},
    {0, 8, {{0x0908, 0}}},
    {16, 9, {{0x0901, 16}, {0x0908, 17}}},
    {0, 6, {{0x0906, 0}}},
    {0, 20, {{0x0904, 0}, {0x0908, 4}, {0x0908, 12}}},
    {40, 12, {{0x0904, 40}, {0x0908, 44}}},
    {40, 16, {{0x0908, 40}, {0x0908, 48}}},
    {28, 1, {{0x0901, 28}}},
    {65532, 12, {{0x0904, 65532}, {0x0908, 0}}},  // the offset wraps at 65536
    {65535, 9, {{0x0901, 65535}, {0x0908, 0}}},
    {65530, 20, {{0x0904, 65530}, {0x0908, 65534}, {0x0908, 6}}},
};

std::string case_name(const ChunkCase& c) {
    return "offset " + std::to_string(c.offset) + ", count " + std::to_string(c.count);
}

// A recognisable EEPROM: byte i holds 0x40 + i.
devsim::Eeprom pattern() {
    devsim::Eeprom content;
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(0x40 + i);
    return content;
}

struct Eeprom24cxxTest : DeviceTest {
    void SetUp() override {
        DeviceTest::SetUp();
        connect();
        device.set_eeprom(pattern());
    }
};

TEST_F(Eeprom24cxxTest, ReadsRunRemainderFirstThenFullChunks) {
    for (const ChunkCase& c : CHUNK_CASES) {
        SCOPED_TRACE(case_name(c));
        device.clear_request_log();
        std::vector<uint8_t> buffer(std::max<size_t>(c.count, 8) + 8, 0xEE);
        EXPECT_EQ(read_24cxx(c.offset, c.count, buffer.data()), 0);
        std::vector<std::string> expected;
        for (auto [code, argument] : c.tasks) expected.push_back(task(true, code, argument));
        EXPECT_EQ(posted_tasks(device), expected);
        // The device's 256-byte EEPROM sees the offset modulo 256.
        for (unsigned i = 0; i < c.count; ++i) {
            EXPECT_EQ(buffer[i], static_cast<uint8_t>(0x40 + (c.offset + i) % 256)) << i;
        }
        // Beyond max(count, 8) the buffer is never touched.
        for (size_t i = std::max<size_t>(c.count, 8); i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], 0xEE) << i;
        }
    }
    EXPECT_TRUE(device.refusals().empty());
}

TEST_F(Eeprom24cxxTest, AShortReadAlsoFillsTheSurplusOfItsTask) {
    uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(read_24cxx(0, 6, buffer), 0);
    EXPECT_EQ(posted_tasks(device), std::vector<std::string>{task(true, 0x0906, 0)});
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6),
              (std::vector<uint8_t>{0x40, 0x41, 0x42, 0x43, 0x44, 0x45}));
    // Positions 6 and 7 get the task's surplus: what the device left in its data register.
    devsim::RegisterValue data = device.register_value(0x4008);
    EXPECT_EQ(buffer[6], data[6]);
    EXPECT_EQ(buffer[7], data[7]);
    EXPECT_NE(buffer[6], 0xEE);
}

TEST_F(Eeprom24cxxTest, WritesRunRemainderFirstAndTouchOnlyTheSpan) {
    for (const ChunkCase& c : CHUNK_CASES) {
        SCOPED_TRACE(case_name(c));
        device.set_eeprom(pattern());
        device.clear_request_log();
        // The bytes after the span travel with the last chunk's task but are not written.
        std::vector<uint8_t> buffer(std::max<size_t>(c.count, 8), 0xDD);
        for (unsigned i = 0; i < c.count; ++i) buffer[i] = static_cast<uint8_t>(0x80 + i);
        EXPECT_EQ(write_24cxx(c.offset, c.count, buffer.data()), 0);
        std::vector<std::string> expected;
        for (auto [code, argument] : c.tasks) expected.push_back(task(false, code, argument));
        EXPECT_EQ(posted_tasks(device), expected);
        devsim::Eeprom want = pattern();
        for (unsigned i = 0; i < c.count; ++i) want[(c.offset + i) % 256] = buffer[i];
        EXPECT_EQ(device.eeprom(), want);
    }
    EXPECT_TRUE(device.refusals().empty());
}

TEST_F(Eeprom24cxxTest, EachWriteChunkLoadsTheDataAtItsPosition) {
    uint8_t buffer[16];
    for (int i = 0; i < 16; ++i) buffer[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(write_24cxx(16, 9, buffer), 0);
    std::vector<std::string> loads;
    for (const devsim::LogEntry& entry : device.request_log()) {
        if (entry.kind == devsim::RequestKind::write && entry.reg == 0x4008) {
            loads.push_back(value_text(entry.value));
        }
    }
    EXPECT_EQ(loads, (std::vector<std::string>{"01 02 03 04 05 06 07 08",
                                               "02 03 04 05 06 07 08 09"}));
}

TEST_F(Eeprom24cxxTest, AReadStopsAtTheFirstFailedChunk) {
    // Each task takes six exchanges against this device: command, start poll, hand-back,
    // completion poll, data read, release. Refuse everything from the second task's data read.
    uint64_t handled = device.counters().requests;
    device.update_faults([&](devsim::Faults& f) { f.nak_after = handled + 6 + 4; });
    uint8_t buffer[24] = {};
    EXPECT_EQ(read_24cxx(0, 24, buffer), -1);
    EXPECT_EQ(posted_tasks(device),
              (std::vector<std::string>{task(true, 0x0908, 0), task(true, 0x0908, 8)}))
        << "the third chunk is never posted";
    std::vector<std::string> lines = request_lines(device);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "R 4008") << "no release after the failed data read";
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8),
              (std::vector<uint8_t>{0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47}));
}

TEST_F(Eeprom24cxxTest, AWriteStopsAtTheFirstFailedChunk) {
    uint64_t handled = device.counters().requests;
    // A write task: data load, command, start poll, hand-back, completion poll, release.
    // Refuse everything from the second task's command.
    device.update_faults([&](devsim::Faults& f) { f.nak_after = handled + 6 + 1; });
    uint8_t buffer[20];
    for (int i = 0; i < 20; ++i) buffer[i] = static_cast<uint8_t>(0x90 + i);
    EXPECT_EQ(write_24cxx(100, 20, buffer), -1);
    EXPECT_EQ(posted_tasks(device),
              (std::vector<std::string>{task(false, 0x0904, 100), task(false, 0x0908, 104)}));
    devsim::Eeprom want = pattern();
    for (int i = 0; i < 4; ++i) want[100 + i] = buffer[i];
    EXPECT_EQ(device.eeprom(), want) << "only the chunk before the failed one is written";
}

TEST_F(Eeprom24cxxTest, ACountOfZeroMovesNothing) {
    uint8_t buffer[8] = {};
    EXPECT_EQ(read_24cxx(0, 0, buffer), -1);
    EXPECT_EQ(write_24cxx(0, 0, buffer), -1);
    EXPECT_TRUE(device.request_log().empty());
}

}  // namespace
