// The firmware actions of a run: version line, whole-flash dump, erase and program, verify.
#pragma once

#include <cstdint>

constexpr uint32_t FLASH_SIZE = 0x400000;  // 4 MiB

extern const char* R_FILE_NAME;  // dump file (-r)
extern const char* W_FILE_NAME;  // image file (-w)
extern const char* V_FILE_NAME;  // file to compare the flash with (--verify)

// Prints the version line; 0, or 1 when the flash could not be identified. The run ends after it.
int DisplayVersion();
void Read_Flash();
void Write_Flash();
// Compares the flash with the file's bytes (at most its first 4 MiB) and prints one line on
// standard error; ends the run with status 1 when they differ or the flash could not be read.
void Verify_Flash();

// How often a unit of flash work that is safe to repeat (a 4-byte read, a page, the erase
// command) is tried in all before the action gives up. 1: no retry.
constexpr int DEFAULT_FLASH_TRIES = 3;
constexpr int MAX_FLASH_TRIES = 10;
void set_flash_tries(int tries);

// How many units (4-byte reads, page register writes) may await their replies at once;
// 0 or 1: one request at a time. Needs a device that echoes its requests.
constexpr int MAX_FLASH_PIPELINE = 64;
void set_flash_pipeline(int units_in_flight);
