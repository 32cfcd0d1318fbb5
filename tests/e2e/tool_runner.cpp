#include "tool_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    int read_end = -1;
    int write_end = -1;
};

Pipe make_pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    return {ends[0], ends[1]};
}

// In the child: only async-signal-safe calls, since the test process has the device's threads.
[[noreturn]] void exec_child(const std::string& path, char** argv, Pipe out, Pipe err, RunAs user) {
    constexpr uid_t NOBODY = 65534;
    if (user == RunAs::nobody &&
        (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) {
        _exit(126);
    }
    int null_input = open("/dev/null", O_RDONLY);
    dup2(null_input, STDIN_FILENO);
    dup2(out.write_end, STDOUT_FILENO);
    dup2(err.write_end, STDERR_FILENO);
    // The device's sockets must not leak into the tool.
    close_range(3, ~0u, 0);
    execv(path.c_str(), argv);
    _exit(127);
}

// Reads both pipes until both are closed or the deadline passes; false on the deadline.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err, Clock::time_point deadline) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t size = read(fds[i].fd, buffer, sizeof buffer);
            if (size > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(size));
            } else if (size == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    return true;
}

}  // namespace

ToolRun run_binary(const std::string& path, const std::vector<std::string>& arguments,
                   std::chrono::seconds limit, RunAs user) {
    std::vector<std::string> words = {"zarvik"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    Pipe out = make_pipe();
    Pipe err = make_pipe();
    auto started = Clock::now();
    pid_t child = fork();
    if (child < 0) throw std::system_error(errno, std::generic_category());
    if (child == 0) exec_child(path, argv.data(), out, err, user);
    close(out.write_end);
    close(err.write_end);

    ToolRun run;
    run.timed_out = !drain(out.read_end, err.read_end, run.out, run.err, started + limit);
    if (run.timed_out) kill(child, SIGKILL);
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    run.elapsed = Clock::now() - started;
    close(out.read_end);
    close(err.read_end);
    if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
    return run;
}
