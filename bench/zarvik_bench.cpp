// What an exchange costs: the floor this machine allows for one request and one reply over
// loopback, and zarvik's whole-flash dump and program against the virtual device, as the real
// binary. Prints a table and one machine-readable line per figure ("BENCH name key=value ...").
//
//   zarvik_bench [--quick] [--lan] [--network] [--bytes N]
//     --quick      one run of each tool case instead of three, and without the rows at a
//                  simulated LAN's latency unless --lan, nor those through a bad network
//                  unless --network
//     --bytes N    the rows through a bad network read the first N bytes of the flash (a
//                  multiple of 4, default all 4 MiB): a lost datagram can cost the tool a
//                  second, and a whole dump through 1 % loss many hours

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "devsim/device.h"
#include "devsim/server.h"
#include "flash/firmware.h"
#include "flash/spi_engine.h"
#include "link/link.h"

namespace {

constexpr int REQUEST_SIZE = 22;  // a register read request, the larger of the two
constexpr int FLOOR_EXCHANGES = 100000;
constexpr int FLOOR_RUNS = 7;
constexpr double ERASE_PAUSE_SECONDS = 13.0;  // the tool's fixed pause after the erase command
constexpr double MIB = 1024.0 * 1024.0;

double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figure {
    std::string name;
    double seconds = 0;
    double exchanges = 0;
    double bytes = 0;  // flash bytes moved, 0 where it means nothing
    double ratio = 0;  // against the polling floor
    long max_rss_kib = 0;
    double cpu_seconds = 0;
    int status = 0;  // the tool's exit status, where a row may end with a failed run

    double us_per_exchange() const { return seconds / exchanges * 1e6; }
};

// What the command line asks for.
struct BenchOptions {
    bool quick = false;
    bool lan = false;
    bool network = false;
    uint32_t network_bytes = FLASH_SIZE;
};

// --- the floor: a minimal echo peer in a process of its own ------------------------------------

int bound_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

uint16_t local_port(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

ssize_t receive(int fd, uint8_t* buffer, size_t capacity, bool polling, sockaddr_in* from) {
    socklen_t size = sizeof *from;
    for (;;) {
        ssize_t got = recvfrom(fd, buffer, capacity, polling ? MSG_DONTWAIT : 0,
                               reinterpret_cast<sockaddr*>(from), &size);
        if (got >= 0) return got;
    }
}

// Answers every datagram with one of the same size until a 1-byte datagram says stop.
[[noreturn]] void echo_forever(int fd, bool polling) {
    uint8_t buffer[64];
    sockaddr_in from{};
    for (;;) {
        ssize_t got = receive(fd, buffer, sizeof buffer, polling, &from);
        if (got == 1) _exit(0);
        sendto(fd, buffer, got, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
}

// A socket connected to a port on loopback.
int connected_client(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    return fd;
}

// The median, over `runs` runs, of the microseconds one request and its reply take.
double median_us_per_exchange(int fd, const uint8_t* request, int exchanges, int runs,
                              bool polling) {
    uint8_t reply[64];
    sockaddr_in from{};
    std::vector<double> results;
    for (int run = 0; run < runs; ++run) {
        double start = now_seconds();
        for (int i = 0; i < exchanges; ++i) {
            send(fd, request, REQUEST_SIZE, 0);
            receive(fd, reply, sizeof reply, polling, &from);
        }
        results.push_back((now_seconds() - start) / exchanges * 1e6);
    }
    return median(results);
}

// The same with up to `in_flight` requests awaiting their replies: what keeping requests in
// flight can gain at most, where both ends' own work per datagram, not the wait, is the cost.
double median_us_per_exchange_in_flight(int fd, const uint8_t* request, int exchanges, int runs,
                                        int in_flight) {
    uint8_t reply[64];
    sockaddr_in from{};
    std::vector<double> results;
    for (int run = 0; run < runs; ++run) {
        double start = now_seconds();
        int sent = 0;
        for (int answered = 0; answered < exchanges; ++answered) {
            while (sent < exchanges && sent - answered < in_flight) {
                send(fd, request, REQUEST_SIZE, 0);
                ++sent;
            }
            receive(fd, reply, sizeof reply, true, &from);
        }
        results.push_back((now_seconds() - start) / exchanges * 1e6);
    }
    return median(results);
}

// in_flight 0: one request at a time.
double floor_us_per_exchange(bool polling, int in_flight = 0) {
    int server_fd = bound_socket();
    uint16_t port = local_port(server_fd);
    pid_t echo = fork();
    if (echo == 0) echo_forever(server_fd, polling);
    close(server_fd);

    int fd = connected_client(port);
    const uint8_t request[REQUEST_SIZE] = {0x80};
    double us =
        in_flight > 0
            ? median_us_per_exchange_in_flight(fd, request, FLOOR_EXCHANGES, FLOOR_RUNS, in_flight)
            : median_us_per_exchange(fd, request, FLOOR_EXCHANGES, FLOOR_RUNS, polling);
    send(fd, request, 1, 0);
    waitpid(echo, nullptr, 0);
    close(fd);
    return us;
}

// The floor over a LAN: a client that blocks in its receive, against the virtual device itself
// behind its simulated network, one register read after another.
double device_floor_us_per_exchange(uint16_t port, int exchanges) {
    int fd = connected_client(port);
    const uint8_t request[REQUEST_SIZE] = {0x80, 0x00, 0x01, 0x00};
    double us = median_us_per_exchange(fd, request, exchanges, 3, false);
    close(fd);
    return us;
}

// --- the tool as the real binary ---------------------------------------------------------------

struct ToolRun {
    double seconds = 0;
    double cpu_seconds = 0;
    long max_rss_kib = 0;
    int status = -1;
};

// The peak resident memory of a stopped process: the high-water mark of its own memory map.
long peak_rss_kib(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* status = fopen(path, "r");
    long kib = 0;
    char line[256];
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr) {
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    if (status != nullptr) fclose(status);
    return kib;
}

// Runs the tool with its output thrown away. It is traced only to be stopped on its way out,
// when its peak memory can still be read: the rusage of a child inherits the peak of the
// process it was forked from, which here holds two flash images.
ToolRun run_binary(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ToolRun run;
    double start = now_seconds();
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);  // stopped at the exec
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    rusage usage{};
    for (;;) {
        wait4(pid, &status, 0, &usage);
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        int signal_to_pass = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            run.max_rss_kib = peak_rss_kib(pid);
        } else if (WIFSTOPPED(status)) {
            signal_to_pass = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, nullptr,
               reinterpret_cast<void*>(static_cast<long>(signal_to_pass)));
    }
    run.seconds = now_seconds() - start;
    run.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                      usage.ru_stime.tv_usec / 1e6;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::vector<uint8_t> random_bytes(size_t size) {
    std::mt19937 generator(20261212);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(generator());
    return bytes;
}

std::string temp_path(const char* name) {
    const char* dir = getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/zarvik-bench-" +
           std::to_string(getpid()) + "-" + name;
}

// Runs `binary` with `extra` arguments `runs` times against the device; the median run is kept.
// A failed run ends the benchmark unless `may_fail`: then the row keeps its status.
Figure tool_figure(const std::string& name, const std::string& binary, devsim::Device& device,
                   devsim::Server& server, const std::vector<std::string>& extra, int runs,
                   double fixed_pause_seconds, double bytes, bool may_fail = false) {
    std::vector<Figure> figures;
    for (int run = 0; run < runs; ++run) {
        uint64_t before = device.counters().requests;
        std::vector<std::string> arguments = {binary, "-i", "127.0.0.1", "-p",
                                              std::to_string(server.port())};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        ToolRun tool = run_binary(arguments);
        if (tool.status != 0) {
            fprintf(stderr, "%s: zarvik ended with status %d\n", name.c_str(), tool.status);
            if (!may_fail) exit(1);
        }
        Figure figure;
        figure.status = tool.status;
        figure.name = name;
        figure.seconds = tool.seconds - fixed_pause_seconds;
        figure.exchanges = static_cast<double>(device.counters().requests - before);
        figure.bytes = bytes;
        figure.max_rss_kib = tool.max_rss_kib;
        figure.cpu_seconds = tool.cpu_seconds;
        figures.push_back(figure);
    }
    std::sort(figures.begin(), figures.end(),
              [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; });
    return figures[figures.size() / 2];
}

bool file_equals(const std::string& path, const std::vector<uint8_t>& expected) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::vector<uint8_t> content(expected.size() + 1);
    size_t size = fread(content.data(), 1, content.size(), file);
    fclose(file);
    return size == expected.size() && std::equal(expected.begin(), expected.end(), content.begin());
}

// --- growth: the library reading a span of the flash, in this process --------------------------

long own_max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// Reads the first `bytes` of the flash through the library, over a link already greeted.
// Opens the link and greets the device without the greeting's own line on standard output.
int greet_quietly(uint16_t port) {
    fflush(stdout);
    int saved_stdout = dup(STDOUT_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    open_link("127.0.0.1", port);
    int greeted = greet_device();
    fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(null_fd);
    close(saved_stdout);
    return greeted;
}

Figure library_read_figure(const std::string& name, uint32_t bytes, devsim::Device& device) {
    uint64_t before = device.counters().requests;
    double cpu_before = own_cpu_seconds();
    double start = now_seconds();
    for (uint32_t address = 0; address < bytes; address += 4) {
        const uint8_t address_bytes[3] = {static_cast<uint8_t>(address >> 16),
                                          static_cast<uint8_t>(address >> 8),
                                          static_cast<uint8_t>(address)};
        uint8_t word[4];
        if (spi_read32bit(address_bytes, word) != 0) {
            fprintf(stderr, "library read failed at %u\n", address);
            exit(1);
        }
    }
    Figure figure;
    figure.name = name;
    figure.seconds = now_seconds() - start;
    figure.cpu_seconds = own_cpu_seconds() - cpu_before;  // the tool's side and the device's
    figure.exchanges = static_cast<double>(device.counters().requests - before);
    figure.bytes = bytes;
    figure.max_rss_kib = own_max_rss_kib();
    return figure;
}

// --- output ------------------------------------------------------------------------------------

void print_table(const std::vector<Figure>& figures) {
    printf("\n%-34s %9s %10s %9s %9s %8s %8s %8s %6s\n", "case", "seconds", "exchanges", "us/exch",
           "exch/s", "MiB/s", "x floor", "rss KiB", "cpu %");
    for (const Figure& f : figures) {
        printf("%-34s %9.3f %10.0f %9.3f %9.0f %8.3f %8.2f %8ld %6.1f%s\n", f.name.c_str(),
               f.seconds, f.exchanges, f.us_per_exchange(), f.exchanges / f.seconds,
               f.bytes > 0 ? f.bytes / MIB / f.seconds : 0.0, f.ratio, f.max_rss_kib,
               f.cpu_seconds / f.seconds * 100, f.status != 0 ? "  FAILED" : "");
    }
    printf("\n");
    for (const Figure& f : figures) {
        printf(
            "BENCH %s seconds=%.4f exchanges=%.0f us_per_exchange=%.4f exchanges_per_second=%.0f "
            "mib_per_second=%.4f ratio_to_polling_floor=%.3f max_rss_kib=%ld cpu_seconds=%.3f "
            "status=%d\n",
            f.name.c_str(), f.seconds, f.exchanges, f.us_per_exchange(), f.exchanges / f.seconds,
            f.bytes > 0 ? f.bytes / MIB / f.seconds : 0.0, f.ratio, f.max_rss_kib, f.cpu_seconds,
            f.status);
    }
}

// A figure against another, where both rows ran: the goals are written as such ratios.
void print_ratio(const std::vector<Figure>& figures, const char* name, const std::string& row,
                 const std::string& against) {
    const Figure* a = nullptr;
    const Figure* b = nullptr;
    for (const Figure& f : figures) {
        if (f.name == row) a = &f;
        if (f.name == against) b = &f;
    }
    if (a == nullptr || b == nullptr) return;
    printf("RATIO %s %.2f (%s / %s)\n", name, a->seconds / b->seconds, row.c_str(),
           against.c_str());
}

Figure floor_figure(const char* name, double us) {
    Figure figure;
    figure.name = name;
    figure.exchanges = FLOOR_EXCHANGES;
    figure.seconds = us * FLOOR_EXCHANGES / 1e6;
    return figure;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes, size_t size) {
    FILE* file = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, size, file);
    fclose(file);
}

constexpr uint32_t LAN_LATENCY_US = 200;

// The same device behind a simulated LAN: each reply leaves 200 us after its request came.
// The ratio of these rows is to the floor measured there, not to the loopback floor.
void lan_figures(devsim::Device& device, std::vector<Figure>* figures) {
    constexpr size_t SPAN = 256 * 1024;
    devsim::ServerOptions lan;
    lan.network.latency_us = LAN_LATENCY_US;
    devsim::Server lan_server(device, lan);
    fprintf(stderr, "the floor at a %u us latency...\n", LAN_LATENCY_US);
    double lan_floor = device_floor_us_per_exchange(lan_server.port(), 2000);
    Figure floor = floor_figure("lan200_floor_blocking", lan_floor);
    floor.exchanges = 2000;
    floor.seconds = lan_floor * 2000 / 1e6;
    std::vector<Figure> rows = {floor};

    std::string span_path = temp_path("span.bin");
    write_bytes(span_path, device.flash(), SPAN);
    fprintf(stderr, "--verify of 256 KiB at %u us, one request at a time...\n", LAN_LATENCY_US);
    rows.push_back(tool_figure("lan200_verify_256KiB", ZARVIK_BINARY, device, lan_server,
                               {"--verify", span_path}, 1, 0, SPAN));
    fprintf(stderr, "--verify of 256 KiB at %u us, --pipeline 32...\n", LAN_LATENCY_US);
    rows.push_back(tool_figure("lan200_verify_256KiB_pipeline32", ZARVIK_BINARY, device, lan_server,
                               {"--pipeline", "32", "--verify", span_path}, 3, 0, SPAN));
    fprintf(stderr,
            "-w of 256 KiB at %u us (erase pause subtracted), lock-step and --pipeline "
            "32...\n",
            LAN_LATENCY_US);
    rows.push_back(tool_figure("lan200_program_256KiB", ZARVIK_BINARY, device, lan_server,
                               {"-w", span_path}, 1, ERASE_PAUSE_SECONDS, SPAN));
    rows.push_back(tool_figure("lan200_program_256KiB_pipeline32", ZARVIK_BINARY, device,
                               lan_server, {"--pipeline", "32", "-w", span_path}, 1,
                               ERASE_PAUSE_SECONDS, SPAN));
    std::string dump = temp_path("lan-dump.bin");
    fprintf(stderr, "-r of the whole flash at %u us, --pipeline 32...\n", LAN_LATENCY_US);
    rows.push_back(tool_figure("lan200_dump_4MiB_pipeline32", ZARVIK_BINARY, device, lan_server,
                               {"--pipeline", "32", "-r", dump}, 1, 0, FLASH_SIZE));
    // 32 reads are 96 requests in flight: at 200 us and some 2 us of each side's time per
    // exchange, about what it takes to cover the round trip. Twice as many leave room.
    fprintf(stderr, "-r of the whole flash at %u us, --pipeline 64...\n", LAN_LATENCY_US);
    rows.push_back(tool_figure("lan200_dump_4MiB_pipeline64", ZARVIK_BINARY, device, lan_server,
                               {"--pipeline", "64", "-r", dump}, 1, 0, FLASH_SIZE));
    for (Figure& row : rows) row.ratio = row.us_per_exchange() / lan_floor;
    figures->insert(figures->end(), rows.begin(), rows.end());
    unlink(span_path.c_str());
    unlink(dump.c_str());
}

// --- through a bad network, at the LAN's latency ------------------------------------------------

// The bottleneck's queue, and the time it takes to pass one request: 200,000 requests a
// second, more than the tool sends on this machine, so only its queue loses.
constexpr uint32_t BOTTLENECK_DATAGRAMS = 48;
constexpr uint32_t BOTTLENECK_US = 5;
constexpr int FIXED_WINDOWS[] = {8, 16, 24, 32};

std::string size_text(uint32_t bytes) {
    if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + "MiB";
    if (bytes % 1024 == 0) return std::to_string(bytes >> 10) + "KiB";
    return std::to_string(bytes) + "B";
}

// The first `bytes` of the flash read by the tool through `network`, pipelined: the whole
// flash as a dump, a part of it as a verify against the same bytes (the same read units).
// Either way the run checks the bytes it read; a run that fails keeps its row, marked.
struct BadNetworkRun {
    devsim::Device& device;
    const std::vector<uint8_t>& image;
    uint32_t bytes;
    std::string span_path;
    std::string dump_path;

    Figure row(const std::string& label, const devsim::NetworkImpairments& network, int window,
               int tries = 0) {
        devsim::ServerOptions options;
        options.network = network;
        devsim::Server server(device, options);
        const std::string name =
            "lan200_read_" + size_text(bytes) + "_pipeline" + std::to_string(window) + label;
        fprintf(stderr, "%s...\n", name.c_str());
        std::vector<std::string> arguments = {"--pipeline", std::to_string(window)};
        if (tries > 0) arguments.insert(arguments.end(), {"--tries", std::to_string(tries)});
        const bool whole = bytes == FLASH_SIZE;
        arguments.push_back(whole ? "-r" : "--verify");
        arguments.push_back(whole ? dump_path : span_path);
        Figure figure =
            tool_figure(name, ZARVIK_BINARY, device, server, arguments, 1, 0, bytes, true);
        if (whole && figure.status == 0 && !file_equals(dump_path, image)) {
            fprintf(stderr, "%s: the dump differs from the flash\n", name.c_str());
            exit(1);
        }
        const devsim::NetworkCounters lost = server.network_counters();
        fprintf(stderr, "  %.1f s; lost %llu requests, %llu replies, %llu at the bottleneck\n",
                figure.seconds, static_cast<unsigned long long>(lost.requests_dropped),
                static_cast<unsigned long long>(lost.replies_dropped),
                static_cast<unsigned long long>(lost.requests_over_bottleneck));
        return figure;
    }
};

// The rows the tool's loss handling is judged by: loss-free, 0.1 % and 1 % loss each way, and
// --pipeline 64 through a bottleneck against a sweep of fixed windows through the same one.
void bad_network_figures(devsim::Device& device, uint32_t bytes, std::vector<Figure>* figures) {
    const std::vector<uint8_t> image = device.flash();
    BadNetworkRun run{device, image, bytes, temp_path("bad-network-span.bin"),
                      temp_path("bad-network-dump.bin")};
    write_bytes(run.span_path, image, bytes);
    const devsim::NetworkImpairments lan{.latency_us = LAN_LATENCY_US, .seed = 16};
    devsim::NetworkImpairments lossy = lan;
    devsim::NetworkImpairments bottleneck = lan;
    bottleneck.bottleneck = BOTTLENECK_DATAGRAMS;
    bottleneck.bottleneck_us = BOTTLENECK_US;

    figures->push_back(run.row("", lan, 32));
    // Through 1 % loss, three tries end the run: a word on its last try (which waits the full
    // second) loses one of its six datagrams often enough over a MiB, as one at a time.
    lossy.loss_rate = 0.001;
    figures->push_back(run.row("_loss0.1%", lossy, 32));
    lossy.loss_rate = 0.01;
    figures->push_back(run.row("_loss1%", lossy, 32, 10));
    for (int window : FIXED_WINDOWS)
        figures->push_back(run.row("_bottleneck48", bottleneck, window));
    figures->push_back(run.row("_bottleneck48", bottleneck, 64));
    unlink(run.span_path.c_str());
    unlink(run.dump_path.c_str());
}

// The goals of the rows above as ratios; the best fixed window is the fastest that succeeded.
void print_bad_network_ratios(const std::vector<Figure>& figures, uint32_t bytes) {
    const std::string base = "lan200_read_" + size_text(bytes) + "_pipeline";
    printf("\n");
    print_ratio(figures, "loopback_lockstep_over_pipelined", "zarvik_dump_4MiB",
                "zarvik_dump_4MiB_pipeline32");
    print_ratio(figures, "loss0.1%_over_lossfree", base + "32_loss0.1%", base + "32");
    print_ratio(figures, "loss1%_over_lossfree", base + "32_loss1%", base + "32");
    std::string best;
    double best_seconds = 0;
    for (int window : FIXED_WINDOWS) {
        const std::string name = base + std::to_string(window) + "_bottleneck48";
        for (const Figure& f : figures) {
            if (f.name == name && f.status == 0 && (best.empty() || f.seconds < best_seconds)) {
                best = name;
                best_seconds = f.seconds;
            }
        }
    }
    print_ratio(figures, "pipeline64_over_best_fixed_window_bottleneck48", base + "64_bottleneck48",
                best);
}

// Exits with the usage line on anything it does not know.
BenchOptions parse_bench_options(int argc, char** argv) {
    BenchOptions options;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            options.quick = true;
        } else if (strcmp(argv[i], "--lan") == 0) {
            options.lan = true;
        } else if (strcmp(argv[i], "--network") == 0) {
            options.network = true;
        } else if (strcmp(argv[i], "--bytes") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long bytes = strtoul(argv[++i], &end, 0);
            if (*end != '\0' || bytes == 0 || bytes % 4 != 0 || bytes > FLASH_SIZE) {
                fprintf(stderr, "--bytes wants a multiple of 4 from 4 to %u\n", FLASH_SIZE);
                exit(2);
            }
            options.network_bytes = static_cast<uint32_t>(bytes);
        } else {
            fprintf(stderr, "usage: zarvik_bench [--quick] [--lan] [--network] [--bytes N]\n");
            exit(2);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const BenchOptions options = parse_bench_options(argc, argv);
    int runs = options.quick ? 1 : 3;
    signal(SIGPIPE, SIG_IGN);

    std::vector<Figure> figures;
    fprintf(stderr, "measuring the floor (%d x %d exchanges each form)...\n", FLOOR_RUNS,
            FLOOR_EXCHANGES);
    double blocking_floor = floor_us_per_exchange(false);
    double polling_floor = floor_us_per_exchange(true);
    figures.push_back(floor_figure("floor_blocking", blocking_floor));
    figures.push_back(floor_figure("floor_polling", polling_floor));
    // 48 requests: the three of each of 16 words, as --pipeline 16 keeps them.
    figures.push_back(floor_figure("floor_polling_48_in_flight", floor_us_per_exchange(true, 48)));

    devsim::Device device;
    devsim::Server server(device);
    std::vector<uint8_t> image = random_bytes(FLASH_SIZE);
    device.write_flash(0, image);

    fprintf(stderr, "zarvik -r of the whole flash, %d run(s)...\n", runs);
    std::string dump = temp_path("dump.bin");
    figures.push_back(tool_figure("zarvik_dump_4MiB", ZARVIK_BINARY, device, server, {"-r", dump},
                                  runs, 0, FLASH_SIZE));
    if (!file_equals(dump, image)) {
        fprintf(stderr, "the dump differs from the flash\n");
        return 1;
    }
    fprintf(stderr, "zarvik -r --pipeline 16 of the whole flash, %d run(s)...\n", runs);
    figures.push_back(tool_figure("zarvik_dump_4MiB_pipeline16", ZARVIK_BINARY, device, server,
                                  {"--pipeline", "16", "-r", dump}, runs, 0, FLASH_SIZE));
    if (!file_equals(dump, image)) {
        fprintf(stderr, "the pipelined dump differs from the flash\n");
        return 1;
    }
    fprintf(stderr, "zarvik -r --pipeline 32 of the whole flash, %d run(s)...\n", runs);
    figures.push_back(tool_figure("zarvik_dump_4MiB_pipeline32", ZARVIK_BINARY, device, server,
                                  {"--pipeline", "32", "-r", dump}, runs, 0, FLASH_SIZE));
    if (!file_equals(dump, image)) {
        fprintf(stderr, "the pipelined dump differs from the flash\n");
        return 1;
    }
#ifdef ZARVIK_NOSPIN_BINARY
    fprintf(stderr, "zarvik -r without the reply spin (lever), 1 run...\n");
    figures.push_back(tool_figure("zarvik_dump_4MiB_nospin", ZARVIK_NOSPIN_BINARY, device, server,
                                  {"-r", dump}, 1, 0, FLASH_SIZE));
#endif

    fprintf(stderr, "zarvik -w of a 4 MiB image (the 13 s erase pause subtracted), 1 run...\n");
    std::string image_path = temp_path("image.bin");
    std::vector<uint8_t> second_image = random_bytes(FLASH_SIZE + 1);
    second_image.pop_back();
    std::reverse(second_image.begin(), second_image.end());
    FILE* file = fopen(image_path.c_str(), "wb");
    fwrite(second_image.data(), 1, second_image.size(), file);
    fclose(file);
    figures.push_back(tool_figure("zarvik_program_4MiB", ZARVIK_BINARY, device, server,
                                  {"-w", image_path}, 1, ERASE_PAUSE_SECONDS, FLASH_SIZE));
    if (device.flash() != second_image) {
        fprintf(stderr, "the flash differs from the programmed image\n");
        return 1;
    }

    fprintf(stderr, "the library reading 1, 2 and 4 MiB (growth)...\n");
    if (greet_quietly(server.port()) != 0) return 1;
    for (uint32_t mib : {1u, 2u, 4u}) {
        std::string name = "library_read_" + std::to_string(mib) + "MiB";
        figures.push_back(library_read_figure(name, mib << 20, device));
    }
    close_link();

    // The device's lever: the same read against a device that sleeps between requests.
    fprintf(stderr, "the library reading 1 MiB from a device that does not spin...\n");
    devsim::ServerOptions sleeping;
    sleeping.spin_us = 0;
    devsim::Server sleeping_server(device, sleeping);
    if (greet_quietly(sleeping_server.port()) != 0) return 1;
    figures.push_back(library_read_figure("library_read_1MiB_device_nospin", 1u << 20, device));
    close_link();

    for (Figure& figure : figures) figure.ratio = figure.us_per_exchange() / polling_floor;
    if (!options.quick || options.lan) lan_figures(device, &figures);
    if (!options.quick || options.network) {
        bad_network_figures(device, options.network_bytes, &figures);
    }
    print_table(figures);
    print_bad_network_ratios(figures, options.network_bytes);
    unlink(dump.c_str());
    unlink(image_path.c_str());
    return 0;
}
