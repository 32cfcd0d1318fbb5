// The whole run, in its fixed order; returns the exit status (or ends the run itself).
#pragma once

int run_zarvik(int argc, char** argv);
