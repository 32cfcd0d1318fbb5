#include "link/interrupt.h"

#include <signal.h>

namespace {

// The one piece of state a signal handler may touch: the number of the signal caught, or 0.
volatile sig_atomic_t interrupting_signal = 0;

void note_interrupt(int signal_number) {
    interrupting_signal = signal_number;
}

void catch_signal(int signal_number) {
    struct sigaction current;
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
    struct sigaction caught = {};
    caught.sa_handler = note_interrupt;
    sigemptyset(&caught.sa_mask);
    // Writes to the terminal go on after the signal; waits on the socket and sleeps return
    // early all the same, so the work in hand sees the mark soon.
    caught.sa_flags = SA_RESTART;
    sigaction(signal_number, &caught, nullptr);
}

}  // namespace

void catch_interrupts() {
    catch_signal(SIGINT);
    catch_signal(SIGTERM);
    // A closed terminal or session, or a reader of the output that went away (a message written
    // to a closed pipe), would otherwise kill the run mid-dump, leaving its hidden temporary
    // file beside the dump.
    catch_signal(SIGHUP);
    catch_signal(SIGPIPE);
}

bool run_interrupted() {
    return interrupting_signal != 0;
}

int interrupted_status() {
    return 128 + interrupting_signal;
}
