// The firmware actions of a run: version line, whole-flash dump, erase and program.
#pragma once

#include <cstdint>

constexpr uint32_t FLASH_SIZE = 0x400000;  // 4 MiB

extern const char* R_FILE_NAME;  // dump file (-r)
extern const char* W_FILE_NAME;  // image file (-w)

[[noreturn]] void DisplayVersion();
void Read_Flash();
void Write_Flash();
