/*
 * Starts the tool in a forked child whose standard output and error go to pipes or a
 * pseudo-terminal, then reads them in the parent until they close or the time limit passes. spawn
 * prepares argv and envp, forks, and the child redirects its descriptors and execs. supervise runs
 * the optional watcher thread while drain polls every source, kills the child on the deadline,
 * stops and joins the watcher, and only then reaps the child. The parent must close its own copies
 * of the child's write ends first, or the reads never see an end.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Both ends are close-on-exec; only the copies that dup2 puts on descriptors 0 to 2 reach the
// tool.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
};

Pipe make_pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    return {ends[0], ends[1]};
}

// What the child's standard output and standard error are connected to.
struct ChildOutputs {
    int out;
    int err;
};

// In the child: only async-signal-safe calls, since the test process has the device's threads.
[[noreturn]] void exec_child(const std::string& path, char** argv, char** envp,
                             ChildOutputs outputs, RunAs user) {
    // The groups go first and the uid last, since after setuid the process can no longer change
    // its groups.
    constexpr uid_t NOBODY = 65534;
    if (user == RunAs::nobody &&
        (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) {
        // 126 and 127 come back as ordinary exit statuses, so a failed drop or exec shows in
        // ToolRun::status.
        _exit(126);
    }
    int null_input = open("/dev/null", O_RDONLY);
    dup2(null_input, STDIN_FILENO);
    dup2(outputs.out, STDOUT_FILENO);
    dup2(outputs.err, STDERR_FILENO);
    // The device's sockets must not leak into the tool.
    close_range(3, ~0u, 0);
    execve(path.c_str(), argv, envp);
    _exit(127);
}

pid_t spawn(const Program& program, const std::vector<std::string>& arguments, ChildOutputs outputs,
            RunAs user) {
    // argv[0] is always "zarvik", whatever the binary's path; argv points into these strings,
    // which outlive the execve.
    std::vector<std::string> words = {"zarvik"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Built before the fork: the child may only make async-signal-safe calls.
    std::vector<std::string> settings = program.environment;
    std::vector<char*> envp;
    // The test process's own environment comes first, then the program's extra KEY=VALUE settings.
    for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
    for (std::string& setting : settings) envp.push_back(setting.data());
    envp.push_back(nullptr);

    pid_t child = fork();
    if (child < 0) throw std::system_error(errno, std::generic_category());
    if (child == 0) exec_child(program.path, argv.data(), envp.data(), outputs, user);
    return child;
}

// A descriptor the parent reads the child's output from, and where the bytes go.
struct Source {
    int fd;
    std::string* sink;
};

// Reads every source until all are closed or the deadline passes; false on the deadline. A
// terminal's master side reports EIO once the child has gone: closed, like a pipe's end.
bool drain(const std::vector<Source>& sources, Clock::time_point deadline) {
    std::vector<pollfd> fds;
    for (const Source& source : sources) fds.push_back({source.fd, POLLIN, 0});
    // Counts sources not yet closed; the loop ends when it reaches zero.
    size_t open_count = fds.size();
    while (open_count > 0) {
        // Rounded down to whole milliseconds, so under 1 ms left already counts as the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return false;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            // A closed entry has fd -1, which poll ignores, so it is skipped here too.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t size = read(fds[i].fd, buffer, sizeof buffer);
            if (size > 0) {
                sources[i].sink->append(buffer, static_cast<size_t>(size));
            } else if (size == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    return true;
}

// Collects the child's output into `run` until it ends or runs past its limit, then reaps it.
void supervise(pid_t child, const std::vector<Source>& sources, Clock::time_point started,
               std::chrono::seconds limit, const WhileRunning& while_running, ToolRun& run) {
    std::jthread watcher;
    if (while_running) {
        watcher = std::jthread([&](std::stop_token stop) { while_running(stop, child); });
    }
    // On the deadline the child gets SIGKILL and is then reaped without reading further.
    run.timed_out = !drain(sources, started + limit);
    if (run.timed_out) kill(child, SIGKILL);
    // The watcher may still signal the child's id: it is joined before waitpid frees that id for
    // reuse.
    if (watcher.joinable()) {
        watcher.request_stop();
        watcher.join();
    }
    int wait_status = 0;
    // waitpid is retried when a signal interrupts it.
    while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    run.elapsed = Clock::now() - started;
    for (const Source& source : sources) close(source.fd);
    // A child killed by a signal, such as the timeout's SIGKILL, leaves status at -1.
    if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
}

ToolRun run_on_pipes(const Program& program, const std::vector<std::string>& arguments,
                     std::chrono::seconds limit, RunAs user, const WhileRunning& while_running) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    auto started = Clock::now();
    pid_t child = spawn(program, arguments, {out.write_end, err.write_end}, user);
    // Without these closes the parent itself would hold writers, and drain would wait until the
    // deadline.
    close(out.write_end);
    close(err.write_end);

    ToolRun run;
    supervise(child, {{out.read_end, &run.out}, {err.read_end, &run.err}}, started, limit,
              while_running, run);
    return run;
}

}  // namespace

ToolRun run_binary(const Program& program, const std::vector<std::string>& arguments,
                   std::chrono::seconds limit, RunAs user) {
    // The nullptr becomes an empty function, so supervise starts no watcher thread.
    return run_on_pipes(program, arguments, limit, user, nullptr);
}

ToolRun run_binary_watched(const Program& program, const std::vector<std::string>& arguments,
                           std::chrono::seconds limit, const WhileRunning& while_running) {
    return run_on_pipes(program, arguments, limit, RunAs::caller, while_running);
}

ToolRun run_binary_on_terminal(const Program& program, const std::vector<std::string>& arguments,
                               std::chrono::seconds limit, Terminal wiring,
                               const WhileRunning& while_running) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "openpty");
    }
    // Like the pipes, the master closes on exec; the child only holds the slave.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    Pipe out = make_pipe();
    auto started = Clock::now();
    const bool both = wiring == Terminal::stdout_and_stderr;
    // Standard error is always the slave; with stderr_only, run.err stays empty, and with both,
    // the unused pipe reads end of file at once, leaving run.out empty.
    pid_t child = spawn(program, arguments, {both ? slave : out.write_end, slave}, RunAs::caller);
    // Once the child's side of the slave has closed too, reading the master fails with EIO and
    // drain ends.
    close(slave);
    close(out.write_end);

    ToolRun run;
    supervise(child, {{out.read_end, &run.out}, {master, &run.terminal}}, started, limit,
              while_running, run);
    return run;
}
