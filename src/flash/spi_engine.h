// Serial NOR flash commands, each run as transactions of the device's SPI engine.
#pragma once

#include <cstdint>

constexpr int PAGE_SIZE = 256;

// spi_Write1page results.
constexpr int PAGE_PROGRAMMED = 0;
constexpr int PAGE_STAYED_BUSY = -1;  // the flash was still busy after every status poll
constexpr int PAGE_NOT_SENT = -2;     // a register exchange failed: the device is not listening

int spi_GetFlashID(uint8_t id[3]);
// 0, or -1 when a register exchange failed (the word is then not the flash's).
int spi_read32bit(const uint8_t address[3], uint8_t word[4]);
void spi_WriteEnable();
void spi_WriteDisable();
int spi_ChipErase();
// The status byte; 0xff (busy) when it could not be read.
uint8_t spi_ReadChipStatus_S7_S0();
// true once the flash is no longer busy; while it is, prints the status and pauses a second.
bool spi_ChipEraseStatus();
int spi_Write1page(const uint8_t address[3], const uint8_t page[PAGE_SIZE]);
