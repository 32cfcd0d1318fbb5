// Arbitrary command lines: the input, split at NUL bytes, is argv[1..].
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <getopt.h>

#include "cli/options.h"

// Runs once before any input; opterr is a getopt global, so clearing it here silences every later
// parse.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    opterr = 0;  // no getopt diagnostics
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> arguments = {"zarvik"};
    std::string current;
    // Splits at NUL bytes, e.g. "-i\0x\0" gives {"zarvik", "-i", "x", ""}; once 64 entries exist
    // the rest of the input is dropped, and the partial entry is still appended below.
    for (size_t i = 0; i < size && arguments.size() < 64; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    arguments.push_back(current);
    std::vector<char*> argv;
    // argv points into the strings held by arguments, so arguments stays unchanged from here on.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    RunOptions options;
    if (parse_options(static_cast<int>(argv.size() - 1), argv.data(), &options) != 0) return 0;
    // Every text kept must be one of the arguments given.
    for (const char* text : {options.server_ip, options.server_port, options.new_ip,
                             options.new_port, options.mac, options.ts_port, options.multicast_ip,
                             options.dump_file, options.image_file}) {
        if (text == nullptr) continue;
        bool found = false;
        for (char* argument : argv) {
            // A kept text may start inside an argument, e.g. "-ifoo" keeps argv[1] + 2; the range
            // reaches the terminator so an empty value counts.
            if (argument != nullptr && text >= argument && text <= argument + strlen(argument)) {
                found = true;
            }
        }
        if (!found) __builtin_trap();
    }
    // Also feeds the kept port text to option_number; its result is not checked.
    if (options.server_port != nullptr) option_number(options.server_port);
    return 0;
}
