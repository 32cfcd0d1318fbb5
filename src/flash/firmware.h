// The firmware actions of a run: version line, whole-flash dump, erase and program.
#pragma once

#include <cstdint>

constexpr uint32_t FLASH_SIZE = 0x400000;  // 4 MiB

extern const char* R_FILE_NAME;  // dump file (-r)
extern const char* W_FILE_NAME;  // image file (-w)

// Prints the version line; 0, or 1 when the flash could not be identified. The run ends after it.
int DisplayVersion();
void Read_Flash();
void Write_Flash();
