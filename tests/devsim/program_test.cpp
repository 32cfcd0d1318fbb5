// zarvik-devsim as a program: a fleet of devices in one process, options per device, a file per
// device, and the exit summary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "udp_client.h"

// The test process's environment, passed unchanged to the spawned program so it runs with the same
// variables.
extern char** environ;

namespace devsim {
namespace {

using namespace devsim::test;
namespace fs = std::filesystem;

// The program running with its standard output and error going to files in a fresh directory.
class RunningProgram {
  public:
    // Spawns the binary with `arguments`, with standard output and error opened as the files "out"
    // and "err" in a per-process temporary directory. That directory is also the child's working
    // directory, so relative names such as eeprom.bin and flash.bin are created there. A failed
    // spawn leaves pid_ at -1, which the destructor then skips.
    explicit RunningProgram(std::vector<std::string> arguments) {
        // The name carries only the test process's id, so one RunningProgram must be destroyed
        // before the next is made; the refusal test's loop does this on each pass.
        directory_ = fs::temp_directory_path() / ("zarvik-devsim-test-" + std::to_string(getpid()));
        // Clearing first removes anything left by an earlier run that had the same process id.
        fs::remove_all(directory_);
        fs::create_directories(directory_);
        // argv[0] is the binary's path, fixed at build time.
        arguments.insert(arguments.begin(), ZARVIK_DEVSIM_BINARY);
        std::vector<char*> argv;
        // argv points into the strings of `arguments`, so `arguments` must outlive the spawn call;
        // being a by-value parameter, it does.
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // The directory was just emptied, so both opens create new files.
        posix_spawn_file_actions_addopen(&files, 1, path("out").c_str(), O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_addopen(&files, 2, path("err").c_str(), O_WRONLY | O_CREAT, 0644);
        // The directory change applies only in the child, before it runs the program.
        posix_spawn_file_actions_addchdir_np(&files, directory_.c_str());
        if (posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    // Kills and reaps the program if it has not been reaped yet, since stop and exit_status set
    // pid_ to -1 once they reap it. The directory with the output and device files is deleted
    // last.
    ~RunningProgram() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(directory_);
    }

    std::string path(const std::string& name) const { return directory_ / name; }
    // Reads the whole file as bytes; a missing file gives an empty string.
    std::string file(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The addresses of the "listening at" lines, once `count` of them are there.
    std::vector<Endpoint> listening(size_t count) {
        // Each try clears `found` and rescans the whole output, so repeated scans never add
        // duplicates. After two seconds without an exact match, the last scan is returned and may
        // hold a different count.
        std::vector<Endpoint> found;
        eventually([&] {
            found.clear();
            const std::string out = file("out");
            const std::string mark = "listening at 127.0.0.1:";
            for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
                // strtoul stops at the first character that is not a digit, such as the line's
                // newline.
                const auto port = std::strtoul(out.c_str() + at + mark.size(), nullptr, 10);
                found.push_back(Endpoint{{127, 0, 0, 1}, static_cast<uint16_t>(port)});
            }
            return found.size() == count;
        });
        return found;
    }

    // Sends SIGTERM; the exit status, or -1 when it did not end within two seconds.
    int stop() {
        // The program must exit on SIGTERM within the two seconds that exit_status waits.
        kill(pid_, SIGTERM);
        return exit_status();
    }

    // The exit status once it ends by itself, or -1 when it did not within two seconds.
    int exit_status() {
        int status = 0;
        // WNOHANG checks without blocking; eventually repeats the check every 200 us for up to two
        // seconds.
        const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) return -1;
        // Once the program is reaped its pid is forgotten, so the destructor does not signal an id
        // that may have been reused.
        pid_ = -1;
        // A program ended by a signal also reports -1, the same as a timeout.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    fs::path directory_;
    pid_t pid_ = -1;
};

// The port is stored big-endian in two bytes at eeprom_layout::PORT; for example, bytes 0x9C 0x40
// give 40000. Each byte is cast to uint8_t first so that a char above 0x7F does not sign-extend
// into the high bits.
uint16_t stored_port(const std::string& eeprom) {
    return static_cast<uint16_t>(static_cast<uint8_t>(eeprom[eeprom_layout::PORT]) << 8 |
                                 static_cast<uint8_t>(eeprom[eeprom_layout::PORT + 1]));
}

// With --port 0 the system picks each device's port. Each --device N applies the options after it
// to device N, counted from 1, and each device's EEPROM and flash file gets the suffix .N.
TEST(Program, RunsAFleetWithOptionsPerDeviceAndAFilePerDevice) {
    RunningProgram program({"--devices", "3", "--port", "0", "--eeprom", "eeprom.bin", "--flash",
                            "flash.bin", "--device", "2", "--silent", "--device", "3", "--no-echo",
                            "--latency-us", "500"});
    const std::vector<Endpoint> devices = program.listening(3);
    // On failure, the captured output and error are printed to show why.
    ASSERT_EQ(devices.size(), 3u) << program.file("out") << program.file("err");

    UdpClient client;
    EXPECT_TRUE(client.exchange(devices[0], GREETING));
    client.send(devices[1], GREETING);
    // Device 2 was given --silent, so no reply comes within 100 ms.
    EXPECT_FALSE(client.receive(100)) << "device 2 is silent";
    const auto echoed = client.exchange(devices[0], write_request(0x0100, {7}));
    // Device 3 was given --no-echo and a 500 us latency.
    const auto not_echoed = client.exchange(devices[2], write_request(0x0100, {7}));
    ASSERT_TRUE(echoed && not_echoed);
    EXPECT_EQ(echoed_register(echoed->bytes), 0x0100);
    // Device 1 echoes register 0x0100 in bytes 2-3 of its reply, while device 3 leaves them zero.
    EXPECT_EQ(echoed_register(not_echoed->bytes), 0) << "device 3 echoes nothing";

    // A settings change on device 1 is saved to its own file at once.
    ASSERT_TRUE(client.exchange(devices[0], write_request(TASK_DATA_REG, {0x1F, 0x40})));
    // The task stores the two bytes just written to TASK_DATA_REG into the EEPROM at offset
    // TS_PORT.
    ASSERT_TRUE(client.exchange(
        devices[0],
        write_request(TASK_REG, {TASK_WRITE, 0x09, 0x02, 0, 0, 0, 0, eeprom_layout::TS_PORT})));
    // Polling lets the task finish before the file is read; the file check that follows does not
    // wait.
    for (int poll = 0; poll < 5; ++poll)
        ASSERT_TRUE(client.exchange(devices[0], read_request(TASK_REG)));
    EXPECT_EQ(program.file("eeprom.bin.1").substr(eeprom_layout::TS_PORT, 2), "\x1F\x40");
    // Device 3's file lacks those bytes, so the change reached only device 1's file.
    EXPECT_NE(program.file("eeprom.bin.3").substr(eeprom_layout::TS_PORT, 2), "\x1F\x40");
    // Each EEPROM file holds the port its device bound, matched to the devices by their order in
    // the output.
    for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(stored_port(program.file("eeprom.bin." + std::to_string(k))), devices[k - 1].port)
            << k;
    }

    // SIGTERM must give exit status 0, and the program must write its summary before it ends.
    EXPECT_EQ(program.stop(), 0);
    for (int k = 1; k <= 3; ++k) {
        // After exit, each device's flash file holds the full FLASH_SIZE.
        EXPECT_EQ(program.file("flash.bin." + std::to_string(k)).size(), FLASH_SIZE) << k;
    }
    const std::string summary = program.file("err");
    for (int k = 1; k <= 3; ++k) {
        // Only the start of each device's summary line is fixed; the text after "stopped (" is not
        // checked.
        const std::string line =
            "device " + std::to_string(k) + " at " + devices[k - 1].to_string() + " stopped (";
        EXPECT_NE(summary.find(line), std::string::npos) << summary;
    }
    // Device 3 got a single request, the write, and its latency delayed that one reply. No other
    // impairment was asked for, so the line ends there.
    EXPECT_NE(summary.find("  network: 0 requests lost, 0 replies lost, 0 replies duplicated, "
                           "1 replies delayed\n"),
              std::string::npos)
        << summary;
}

// The new impairments add their counts to the network line only when they are asked for.
TEST(Program, CountsReorderedRepliesAndTheBottlenecksLossesAtExit) {
    // One device on a port the system picks. Every reply is reordered (rate 1) by 1000 us, and a
    // bottleneck of 2 is given with 200000 us.
    RunningProgram program({"--port", "0", "--reorder-rate", "1", "--reorder-us", "1000",
                            "--bottleneck", "2", "--bottleneck-us", "200000"});
    const std::vector<Endpoint> at = program.listening(1);
    ASSERT_EQ(at.size(), 1u) << program.file("out") << program.file("err");
    UdpClient client;
    // The five requests are sent back to back, with no reply read in between.
    for (int i = 0; i < 5; ++i) client.send(at[0], read_request(0x0100));
    EXPECT_TRUE(client.receive());
    EXPECT_TRUE(client.receive());
    // Only two replies come. The summary must count both as delayed and reordered, and the other
    // three requests as lost at the bottleneck.
    EXPECT_FALSE(client.receive(300)) << "three of the burst were lost";
    EXPECT_EQ(program.stop(), 0);
    const std::string summary = program.file("err");
    EXPECT_NE(summary.find("  network: 0 requests lost, 0 replies lost, 0 replies duplicated, "
                           "2 replies delayed, 2 replies reordered, 3 requests lost at the "
                           "bottleneck\n"),
              std::string::npos)
        << summary;
}

// Each argument list must be refused with exit status 2 and some text on standard error. The first
// argument names the case when it fails.
TEST(Program, RefusesDeviceOptionsItCannotPlace) {
    const std::vector<std::string> wrong[] = {
        {"--device", "2", "--silent"},                          // there is one device
        {"--devices", "2", "--device", "1", "--port", "6000"},  // the ports are the fleet's
        {"--loss-rate", "1.5"},
        {"--reorder-rate", "-0.1"},
        {"--bottleneck", "many"},
        {"--drop-write-enable", "0"},
    };
    for (const auto& arguments : wrong) {
        RunningProgram program(arguments);
        // exit_status waits for the program to end by itself; a program that went on running would
        // give -1 here.
        EXPECT_EQ(program.exit_status(), 2) << arguments[0];
        EXPECT_NE(program.file("err"), "") << arguments[0];
    }
}

}  // namespace
}  // namespace devsim
