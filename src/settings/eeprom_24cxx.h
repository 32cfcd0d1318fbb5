// Spans of the settings EEPROM, moved as EEPROM tasks of at most 8 bytes each.
#pragma once

#include <cstdint>

// `buffer` must hold at least max(count, 8) bytes: every task moves a whole 8-byte value.
// Both return 0 when every chunk was moved, -1 at the first chunk that failed (or count 0).
int read_24cxx(uint16_t offset, uint16_t count, uint8_t* buffer);
int write_24cxx(uint16_t offset, uint16_t count, uint8_t* buffer);
