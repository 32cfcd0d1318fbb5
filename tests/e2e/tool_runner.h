// Runs a real binary as a shell would, and collects what it printed and how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

struct ToolRun {
    std::string out;
    std::string err;
    std::string terminal;    // what a pseudo-terminal received (run_binary_on_terminal)
    int status = -1;         // exit status; -1 when it did not exit normally
    bool timed_out = false;  // killed for running past its time limit
    std::chrono::duration<double> elapsed{};
};

// A binary to run, and what its environment holds beyond the test process's own (KEY=VALUE),
// e.g. the virtual device's clock for the tool (devsim/time_warp.c).
struct Program {
    Program(std::string binary, std::vector<std::string> extra = {})
        : path(std::move(binary)), environment(std::move(extra)) {}
    Program(const char* binary) : path(binary) {}
    std::string path;
    std::vector<std::string> environment;
};

// Who the child runs as. The tests run as root, who reads any file: to see what a user sees,
// the child can drop to the unprivileged user `nobody` (uid and gid 65534) before it starts.
enum class RunAs { caller, nobody };

// Starts the program with argv[0] = "zarvik" and these arguments, stdin from /dev/null and no other
// descriptor inherited; kills it when it runs longer than `limit`.
ToolRun run_binary(const Program& program, const std::vector<std::string>& arguments,
                   std::chrono::seconds limit, RunAs user = RunAs::caller);

// Called on a thread of its own with the child's process id while the child runs, e.g. to stop
// and continue it as Ctrl-Z and fg do. It is asked to stop once the child's output has ended
// and joined before the child is reaped, so its signals never reach a process that took the id.
using WhileRunning = std::function<void(std::stop_token, pid_t)>;
ToolRun run_binary_watched(const Program& program, const std::vector<std::string>& arguments,
                           std::chrono::seconds limit, const WhileRunning& while_running);

// Where standard output goes when standard error is a terminal.
enum class Terminal {
    stderr_only,        // standard output on a pipe (ToolRun::out), to see its bytes exactly
    stdout_and_stderr,  // both on the terminal, as a person at a console sees them
};

// Runs the binary with standard error on a pseudo-terminal with the usual line settings (a
// line end reaches the screen as "\r\n"); ToolRun::terminal holds what the terminal received.
// `while_running`, when given, is called as for run_binary_watched (e.g. to send a Ctrl-C).
ToolRun run_binary_on_terminal(const Program& program, const std::vector<std::string>& arguments,
                               std::chrono::seconds limit, Terminal wiring,
                               const WhileRunning& while_running = nullptr);
