// The command line: options, usage text, the tool's version line.
#pragma once

#include <cstdint>

// Everything the command line asks for; a null text means the option was not given.
struct RunOptions {
    const char* server_ip = nullptr;     // -i
    const char* server_port = nullptr;   // -p
    const char* new_ip = nullptr;        // -I
    const char* new_port = nullptr;      // -P
    const char* mac = nullptr;           // -M
    const char* ts_port = nullptr;       // -T
    const char* multicast_ip = nullptr;  // -E
    bool multicast_off = false;          // -D
    const char* dump_file = nullptr;     // -r
    const char* image_file = nullptr;    // -w
    bool firmware_version = false;       // -v
    bool tool_version = false;           // -d
    // Long options only, beyond the command line every script knows.
    const char* tries = nullptr;        // --tries N
    const char* pipeline = nullptr;     // --pipeline N
    const char* verify_file = nullptr;  // --verify FILE
    bool trace = false;                 // --trace
    bool help = false;                  // --help
};

// Option numbers convert as strtol with base 0 and no error detection, kept as a signed
// 32-bit number: the low 32 bits on a 64-bit build, clamped to the range on a 32-bit one.
int32_t option_number(const char* text);

// Fills `options`; -1 when an option is unknown, an argument is missing or an operand is left
// (getopt_long has then printed its own diagnostic for the first two).
int parse_options(int argc, char** argv, RunOptions* options);

// The numbers of --tries and --pipeline: whole numbers in their range, written in decimal,
// hexadecimal (0x10) or octal (010) like every other number; -1 otherwise.
int checked_count(const char* text, int lowest, int highest, int* count);

void usage();
// The usage text, then the long options without a letter and what each does (--help).
void print_help();
void print_version_line();
