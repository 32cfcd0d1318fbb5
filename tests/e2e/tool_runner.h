// Runs a real binary as a shell would, and collects what it printed and how it ended.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct ToolRun {
    std::string out;
    std::string err;
    int status = -1;         // exit status; -1 when it did not exit normally
    bool timed_out = false;  // killed for running past its time limit
    std::chrono::duration<double> elapsed{};
};

// Who the child runs as. The tests run as root, who reads any file: to see what a user sees,
// the child can drop to the unprivileged user `nobody` (uid and gid 65534) before it starts.
enum class RunAs { caller, nobody };

// Starts `path` with argv[0] = "zarvik" and these arguments, stdin from /dev/null and no other
// descriptor inherited; kills it when it runs longer than `limit`.
ToolRun run_binary(const std::string& path, const std::vector<std::string>& arguments,
                   std::chrono::seconds limit, RunAs user = RunAs::caller);
