/*
 * Parses the command line with getopt_long into a RunOptions, converts option numbers, and prints
 * the usage, help and version texts. parse_options resets the options and getopt's position, then
 * hands each letter or extension code to take_option. take_option stores the argument pointer from
 * argv as it is. checked_count gives the strict reading of a count, and option_number keeps the
 * lenient conversion used for other numbers.
 */
#include "cli/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// A letter followed by ':' takes an argument; -S takes one that is then ignored.
constexpr char SHORT_OPTIONS[] = "i:p:I:P:M:T:E:S:r:w:Dvd";

// The long options of the extensions have no letter. Their names share no first letter with
// the names above, so every prefix that was unique stays unique (--r, --w, ...).
enum ExtensionOption {
    // Codes from 0x100 lie above every character value, so they cannot clash with an option
    // letter.
    OPTION_TRIES = 0x100,
    OPTION_PIPELINE,
    OPTION_VERIFY,
    OPTION_TRACE,
    OPTION_HELP,
};

// The long names carry their blanks: they are matched like any other, prefixes included.
constexpr option long_options[] = {
    {"Input  ServerIP", required_argument, nullptr, 'i'},
    {"Input  ServerPort", required_argument, nullptr, 'p'},
    {"change ServerIP", required_argument, nullptr, 'I'},
    {"change ServerPort", required_argument, nullptr, 'P'},
    {"change Mac", required_argument, nullptr, 'M'},
    {"change TsPort", required_argument, nullptr, 'T'},
    {"Multicast Enable", required_argument, nullptr, 'E'},
    {"Multicast Disenable", no_argument, nullptr, 'D'},
    {"write firmware to flash", required_argument, nullptr, 'w'},
    {"read  firmware from flash", required_argument, nullptr, 'r'},
    {"check  firmware's version", no_argument, nullptr, 'v'},
    {"check zarvik's version", no_argument, nullptr, 'd'},
    {"tries", required_argument, nullptr, OPTION_TRIES},
    {"pipeline", required_argument, nullptr, OPTION_PIPELINE},
    {"verify", required_argument, nullptr, OPTION_VERIFY},
    {"trace", no_argument, nullptr, OPTION_TRACE},
    {"help", no_argument, nullptr, OPTION_HELP},
    {nullptr, 0, nullptr, 0},
};

// An unknown option or a missing argument comes back from getopt_long as '?', which falls to the
// default and fails the parse.
int take_option(int letter, RunOptions* options) {
    switch (letter) {
        case 'i':
            options->server_ip = optarg;
            break;
        case 'p':
            options->server_port = optarg;
            break;
        case 'I':
            options->new_ip = optarg;
            break;
        case 'P':
            options->new_port = optarg;
            break;
        case 'M':
            options->mac = optarg;
            break;
        case 'T':
            options->ts_port = optarg;
            break;
        case 'E':
            options->multicast_ip = optarg;
            break;
        case 'D':
            options->multicast_off = true;
            break;
        case 'r':
            options->dump_file = optarg;
            break;
        case 'w':
            options->image_file = optarg;
            break;
        case 'v':
            options->firmware_version = true;
            break;
        case 'd':
            options->tool_version = true;
            break;
        case 'S':
            break;  // accepted for compatibility, means nothing
        case OPTION_TRIES:
            options->tries = optarg;
            break;
        case OPTION_PIPELINE:
            options->pipeline = optarg;
            break;
        case OPTION_VERIFY:
            options->verify_file = optarg;
            break;
        case OPTION_TRACE:
            options->trace = true;
            break;
        case OPTION_HELP:
            options->help = true;
            break;
        default:
            return -1;
    }
    return 0;
}

}  // namespace

int32_t option_number(const char* text) {
    // With no end pointer, "0x1F" gives 31, "12abc" gives 12 and "abc" gives 0.
    return static_cast<int32_t>(strtol(text, nullptr, 0));
}

int checked_count(const char* text, int lowest, int highest, int* count) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 0);
    // Resetting errno lets an out-of-range number be caught. Example: "0x10" in 1..64 gives 16,
    // while "10 " fails on its trailing space and "0" fails below the lowest.
    if (errno != 0 || end == text || *end != '\0' || value < lowest || value > highest) return -1;
    *count = static_cast<int>(value);
    return 0;
}

int parse_options(int argc, char** argv, RunOptions* options) {
    *options = RunOptions{};
    optind = 0;  // start afresh, whatever parsed before
    int letter;
    while ((letter = getopt_long(argc, argv, SHORT_OPTIONS, long_options, nullptr)) != -1) {
        if (take_option(letter, options) != 0) return -1;
    }
    // By default GNU getopt_long moves operands behind the options, so any operand left anywhere
    // on the line fails here.
    return optind < argc ? -1 : 0;
}

void usage() {
    printf(
        "\n"
        "Usage: zarvik:\n"
        "-i <server ip> -p <server port>\n"
        "-I <new server ip> -P <new server port>\n"
        "-M  : change new MAC ,and showed by hex,eg: xx:xx:xx:xx:xx:xx\n"
        "-T  : change new TsPort(0~65535)\n"
        "-E  : enable and change Multicast,eg:*.*.*.*\n"
        "-D  : disenable Multicast\n"
        "-w  : write firmware to flash,eg: ./zarvik -w xxx.bin\n"
        "-r  : read firmware form flash,eg: ./zarvik -r xxx.bin\n"
        "-v  : check firmware's version\n"
        "-d  : check zarvik's version\n"
        "\n\n");
}

void print_help() {
    usage();
    // Only the long options are listed here; the lettered ones come from usage above.
    printf(
        "Long options, without a letter:\n"
        "--tries N      : try a unit of flash work up to N times in all (1~10, default 3)\n"
        "--pipeline N   : keep up to N flash reads or page writes in flight (1~64);\n"
        "                 reads find a lost reply from the replies that follow it\n"
        "--verify FILE  : compare the flash with FILE after the rest of the run\n"
        "                 (with -r FILE: check the dump by a second read)\n"
        "--trace        : one line per register exchange on standard error\n"
        "--help         : print this help\n");
}

void print_version_line() {
    puts("This is zarvik-1.0.0.1");
}
