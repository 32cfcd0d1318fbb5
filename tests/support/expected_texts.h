// What the tool prints, written out once for the unit and the end-to-end tests: the tests' own
// copy, never the tool's, so a change of a text in the tool shows up as a failing test.
#pragma once

inline constexpr char USAGE[] =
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
    "\n\n";

inline constexpr char VERSION_LINE[] = "This is zarvik-1.0.0.1\n";

// The long options' part of --help, after the usage text (which stays exactly as it is).
inline constexpr char HELP_EXTENSIONS[] =
    "Long options, without a letter:\n"
    "--tries N      : try a unit of flash work up to N times in all (1~10, default 3)\n"
    "--pipeline N   : keep up to N flash reads or page writes in flight (1~64);\n"
    "                 reads find a lost reply from the replies that follow it\n"
    "--verify FILE  : compare the flash with FILE after the rest of the run\n"
    "                 (with -r FILE: check the dump by a second read)\n"
    "--trace        : one line per register exchange on standard error\n"
    "--help         : print this help\n";
