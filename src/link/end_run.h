// The one way a run ends early: flush standard output and exit with the status.
// Tests link their own version, which hands the status back instead of exiting.
#pragma once

[[noreturn]] void end_run(int status);
