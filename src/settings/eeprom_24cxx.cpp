/*
 * Splits an EEPROM span into chunks of at most 8 bytes and runs each one as a task through the
 * external-RAM mailbox calls, stopping at the first chunk that fails.
 */
#include "settings/eeprom_24cxx.h"

#include "link/device_map.h"
#include "link/task_mailbox.h"

namespace {

constexpr uint16_t CHUNK_SIZE = 8;

enum class Direction { read, write };

int move_chunk(Direction direction, uint16_t size, uint16_t offset, uint8_t* data) {
    // The task code carries the chunk's byte count: EEPROM_TASK plus 1 to 8.
    uint16_t code = EEPROM_TASK + size;
    if (direction == Direction::read) return udp_read_from_external_ram(code, offset, data);
    return udp_write_to_external_ram(code, offset, data);
}

// The remainder goes first, so every later chunk is a full 8 bytes:
// 9 bytes run as 1 + 8, 20 as 4 + 8 + 8.
int move_span(Direction direction, uint16_t offset, uint16_t count, uint8_t* buffer) {
    if (count == 0) return -1;
    uint16_t first = count % CHUNK_SIZE == 0 ? CHUNK_SIZE : count % CHUNK_SIZE;
    if (move_chunk(direction, first, offset, buffer) != 0) return -1;
    for (uint32_t position = first; position < count; position += CHUNK_SIZE) {
        // The sum wraps past 65535 in the cast; each chunk uses the buffer at the same position it
        // has in the span.
        uint16_t chunk_offset = static_cast<uint16_t>(offset + position);
        if (move_chunk(direction, CHUNK_SIZE, chunk_offset, buffer + position) != 0) return -1;
    }
    return 0;
}

}  // namespace

int read_24cxx(uint16_t offset, uint16_t count, uint8_t* buffer) {
    return move_span(Direction::read, offset, count, buffer);
}

int write_24cxx(uint16_t offset, uint16_t count, uint8_t* buffer) {
    return move_span(Direction::write, offset, count, buffer);
}
