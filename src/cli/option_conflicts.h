// Combinations of options that a run would not carry out as asked: an extension option the run
// would skip, or a dump that would overwrite the image about to be programmed. Each is refused
// before the device is contacted; the specified precedence among -d, -v, -r and -w stays, and
// -d, which contacts no device, still ends the run before any of these is looked at.
#pragma once

#include "cli/options.h"

// Prints the first conflict found on standard error; -1 when there is one.
int check_option_conflicts(const RunOptions& options);

// Whether two paths name one file: the same file when both exist (./x and x, two links to one
// file), the same name in the same directory when neither does yet.
bool same_file(const char* first, const char* second);

// Whether the run dumps the flash into the file that --verify names: the verify then reads the
// flash again and compares it with the dump just written.
bool verifies_the_dump(const RunOptions& options);
