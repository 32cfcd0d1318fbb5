// Serial NOR flash commands, each run as transactions of the device's SPI engine.
#pragma once

#include <cstdint>

#include "link/register_request.h"
#include "link/reply_matcher.h"

constexpr int PAGE_SIZE = 256;
// A chip erase usually takes 10-15 s: the first status check waits that long.
constexpr unsigned CHIP_ERASE_PAUSE_SECONDS = 13;

// spi_Write1page results.
constexpr int PAGE_PROGRAMMED = 0;
constexpr int PAGE_STAYED_BUSY = -1;  // the flash was still busy after every status poll
constexpr int PAGE_NOT_SENT = -2;     // a register exchange failed: the device is not listening

// A flash address as the chip takes it: three bytes, high first.
inline void flash_address(uint32_t address, uint8_t bytes[3]) {
    bytes[0] = static_cast<uint8_t>(address >> 16);
    bytes[1] = static_cast<uint8_t>(address >> 8);
    bytes[2] = static_cast<uint8_t>(address);
}

int spi_GetFlashID(uint8_t id[3]);
// 0, or -1 when a register exchange failed (the word is then not the flash's). What the
// replies showed about the read (late, passed over, doubtful) is added to *signs when given.
int spi_read32bit(const uint8_t address[3], uint8_t word[4], ReplySigns* signs = nullptr);
// 0, or -1 when the command did not reach the device (errno says why).
int spi_WriteEnable();
void spi_WriteDisable();
// Write enable and chip erase: 0, or -1 when either did not reach the device.
int spi_ChipEraseCommand();
// The erase command and the pause of an erase's usual length; the erase command's result.
int spi_ChipErase();
// The status byte; 0xff (busy) when it could not be read.
uint8_t spi_ReadChipStatus_S7_S0();
// true once the flash is no longer busy; while it is, prints the status and pauses a second.
bool spi_ChipEraseStatus();
int spi_Write1page(const uint8_t address[3], const uint8_t page[PAGE_SIZE]);
// The same page with up to `requests_in_flight` register requests awaiting replies at once
// (1: one at a time), after a write enable of its own when asked for.
int spi_Write1page_in_flight(const uint8_t address[3], const uint8_t page[PAGE_SIZE],
                             int requests_in_flight, bool write_enable_first);

// The same operations as register requests, for sending many at once. Each builder fills
// `requests` and returns how many it filled.
constexpr int READ_WORD_REQUESTS = 3;
constexpr int WRITE_ENABLE_REQUESTS = 2;
constexpr int PAGE_REQUESTS = WRITE_ENABLE_REQUESTS + 33;  // write enable, head, 31 data, tail
int spi_read32bit_requests(const uint8_t address[3], RegisterRequest requests[READ_WORD_REQUESTS]);
int spi_WriteEnable_requests(RegisterRequest requests[WRITE_ENABLE_REQUESTS]);
int spi_ReadChipStatus_requests(RegisterRequest requests[READ_WORD_REQUESTS]);
int spi_Write1page_requests(const uint8_t address[3], const uint8_t page[PAGE_SIZE],
                            RegisterRequest requests[PAGE_REQUESTS]);
// What a page's status poll read back: true when the flash is still busy.
bool spi_status_busy(const uint8_t read_back[8]);
