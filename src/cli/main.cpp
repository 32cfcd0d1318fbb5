/*
 * Hands the command line to run_zarvik, whose result becomes the exit status.
 */
#include "cli/run.h"

int main(int argc, char** argv) {
    return run_zarvik(argc, argv);
}
