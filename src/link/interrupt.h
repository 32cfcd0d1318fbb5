// Ctrl-C, SIGTERM, a hang-up (SIGHUP: the terminal or the remote session closed) and a broken
// pipe (SIGPIPE: whoever read the standard output stopped) during flash work. Once caught, such
// a signal only marks the run as interrupted: the work in hand checks the mark between its
// exchanges, stops within a second, says what it left behind and ends the run with the status
// the signal gives (128 + its number). Stop and continue (Ctrl-Z, fg) are not caught and behave
// as ever.
#pragma once

// From now on SIGINT, SIGTERM, SIGHUP and SIGPIPE mark the run instead of ending it. A signal
// that the process was started with ignored (a job in the background, nohup) stays ignored.
void catch_interrupts();

bool run_interrupted();

// 130 after SIGINT, 143 after SIGTERM, 129 after SIGHUP, 141 after SIGPIPE.
int interrupted_status();
