/*
 * Shared helpers for the end-to-end tests of the command-line tool. They pick which builds to run
 * and start each one with or without a preloaded time-warp library, and serve a virtual device on
 * a local UDP port. They also build the exact text the tool must print for connecting, page
 * progress, retries and verification. Tests build a VirtualDevice, pass its address options to the
 * tool, and compare its output with strings built here. Device counters and refusals go to
 * record_figure and record_refusals, which store a test property and print a line. wait_until and
 * process_state let a test poll a condition or the tool's process while it runs.
 */
#include "e2e_fixture.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

// Two builds, 64-bit and 32-bit, each with the tool's path and its time-warp library's path fixed
// at build time.
std::vector<Build> all_builds() {
    return {{"x86_64", ZARVIK_PATH, ZARVIK_TIME_WARP_PATH},
            {"x86_32", ZARVIK32_PATH, ZARVIK32_TIME_WARP_PATH}};
}

Program tool_program(const Build& build, ToolTime time) {
    if (time == ToolTime::real) return Program(build.path);
    // Any timing but real preloads the build's time-warp library. short_pauses sets one variable,
    // and every other mode sets two.
    std::vector<std::string> clock = {std::string("LD_PRELOAD=") + build.time_warp};
    if (time == ToolTime::short_pauses) {
        clock.push_back("ZARVIK_TIME_WARP=13");
    } else {
        clock.insert(clock.end(), {"ZARVIK_TIME_WARP=10", "ZARVIK_TIME_WARP_TIMEOUTS=1"});
    }
    return Program(build.path, clock);
}

namespace {

// The other build's run of the same test may hold a fixed port for a moment: ctest runs
// tests in parallel.
std::unique_ptr<devsim::Server> serve_on(devsim::Device& device, uint16_t port) {
    // Retries only on EADDRINUSE, every 100 ms for up to a minute. Any other error, or the minute
    // running out, rethrows.
    devsim::ServerOptions options;
    options.port = port;
    auto give_up_at = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        try {
            return std::make_unique<devsim::Server>(device, options);
        } catch (const std::system_error& error) {
            if (error.code().value() != EADDRINUSE || std::chrono::steady_clock::now() > give_up_at)
                throw;
            std::this_thread::sleep_for(100ms);
        }
    }
}

}  // namespace

VirtualDevice::VirtualDevice(uint16_t port)
    : server(serve_on(device, port)), first_port(server->port()) {}

std::vector<std::string> VirtualDevice::address_options() const {
    return {"-i", "127.0.0.1", "-p", std::to_string(port())};
}

std::string VirtualDevice::greeting_and_report() const {
    // The exact text the tool prints after connecting. Only the port line changes, taken from the
    // device's current port; the MAC, TS port and multicast lines are fixed.
    return "connect success!\n"
           "IP:127.0.0.1\n"
           "Port:" +
           std::to_string(port()) +
           "\n"
           "MAC addr:02:5a:52:56:49:4b\n"
           "Tsport: 1234\n"
           "check Multicast status is disable!\n";
}

std::vector<uint8_t> random_bytes(size_t count, uint32_t seed) {
    // The same seed always gives the same bytes; each byte is the low eight bits of one mt19937
    // output.
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(count);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(generator());
    return bytes;
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // A missing file gives an empty vector.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

bool is_read_data_command(const devsim::LogEntry& entry) {
    // Matches a logged write to SPI_CMD_REG whose first value byte is 0x03.
    return entry.kind == devsim::RequestKind::write && entry.reg == devsim::SPI_CMD_REG &&
           entry.value[0] == 0x03;
}

uint16_t free_port(const char* ip) {
    // Binds port 0 on `ip` so the kernel picks a port, reads it back and closes the socket, so the
    // port is free only at that moment.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &address.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

std::string progress_line(unsigned page, unsigned size, const std::string& image_path) {
    // \33[1A moves the cursor up one line, so on a terminal each progress line overwrites the one
    // before.
    return "\33[1Aread " + std::to_string(page) + " * " + std::to_string(size) + " byte from " +
           image_path + "\n";
}

std::string page_lines(size_t image_size, const std::string& image_path, unsigned first_page,
                       unsigned last_page) {
    // Expected progress lines for pages first_page to last_page, counted from 1, of the image cut
    // to FLASH_SIZE. A last_page of 0 or past the end means the last page. With a page size of
    // 256, a 600-byte image gives three pages of 256, 256 and 88 bytes.
    const size_t programmed = std::min<size_t>(image_size, devsim::FLASH_SIZE);
    // Rounds up, so a partial last page still counts as one page.
    const size_t pages = (programmed + devsim::FLASH_PAGE_SIZE - 1) / devsim::FLASH_PAGE_SIZE;
    if (last_page == 0 || last_page > pages) last_page = static_cast<unsigned>(pages);
    std::string lines;
    for (unsigned page = first_page; page <= last_page; ++page) {
        const size_t start = size_t{page - 1} * devsim::FLASH_PAGE_SIZE;
        const size_t size = std::min<size_t>(devsim::FLASH_PAGE_SIZE, programmed - start);
        lines += progress_line(page, static_cast<unsigned>(size), image_path);
    }
    return lines;
}

std::vector<uint8_t> erased_then(const std::vector<uint8_t>& image) {
    // Flash as it should be after programming: all 0xFF, with the image copied over the start and
    // cut at FLASH_SIZE.
    std::vector<uint8_t> flash(devsim::FLASH_SIZE, 0xFF);
    std::copy_n(image.begin(), std::min<size_t>(image.size(), flash.size()), flash.begin());
    return flash;
}

size_t first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // The index of the first differing byte. When one vector is a prefix of the other, it is the
    // shorter length, so equal vectors give their size.
    return std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // getline drops each newline, and a trailing newline adds no empty last line.
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

bool is_retry_line(const std::string& line) {
    // Whole-line match: the operation, a six-digit lowercase hex address, then a failure with a
    // reason in parentheses or a loss by order or timer, then "attempt N of M" with both from 2 to
    // 10.
    static const std::regex retry(
        "(read|page program|erase command) at 0x[0-9a-f]{6} "
        "(failed \\([^()]+\\)|lost \\((order|timer)\\)); "
        "attempt ([2-9]|10) of ([2-9]|10)");
    return std::regex_match(line, retry);
}

std::string without_loss_lines(const std::string& out) {
    std::string kept;
    for (const std::string& line : lines_of(out)) {
        // These two lines are dropped so that output can be compared with a run that had no
        // losses. Every kept line gets a newline, so a last line without one gains it.
        if (line == "WRReg64: recvfrom is fail!" || line == "read status register0  ff") continue;
        kept += line + "\n";
    }
    return kept;
}

size_t count_retry_lines(const std::string& err) {
    const std::vector<std::string> lines = lines_of(err);
    return std::count_if(lines.begin(), lines.end(), is_retry_line);
}

std::string verify_matches_line(const std::filesystem::path& file, size_t size) {
    return "verify: the flash matches " + file.string() + " (" + std::to_string(size) + " bytes)\n";
}

std::string refusal_kinds(const std::vector<devsim::Refusal>& refusals) {
    std::string kinds;
    for (const devsim::Refusal& refusal : refusals) {
        // Joins the refusals as "kind: detail", separated by "; "; no refusals give an empty
        // string.
        kinds +=
            (kinds.empty() ? "" : "; ") + devsim::to_string(refusal.kind) + ": " + refusal.detail;
    }
    return kinds;
}

void record_figure(const std::string& key, double value) {
    ::testing::Test::RecordProperty(key, std::to_string(value));
    std::cout << "[ figure   ] " << key << " = " << value << std::endl;
}

void record_refusals(const devsim::Device& device) {
    record_figure("refusals", static_cast<double>(device.counters().refusals));
    const std::string kinds = refusal_kinds(device.refusals());
    ::testing::Test::RecordProperty("refused", kinds);
    std::cout << "[ figure   ] refused: " << kinds << std::endl;
}

bool wait_until(std::stop_token stop, const std::function<bool()>& condition,
                std::chrono::seconds limit) {
    const auto give_up_at = std::chrono::steady_clock::now() + limit;
    // Checks the condition every 100 us. It gives true as soon as the condition holds, and false
    // once the stop token is set or the limit passes.
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < give_up_at) {
        if (condition()) return true;
        std::this_thread::sleep_for(100us);
    }
    return false;
}

std::string build_name(const ::testing::TestParamInfo<Build>& info) {
    return info.param.name;
}

// The process state letter from /proc: 'T' once a stop has taken hold.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    // The command name in parentheses may itself hold spaces or ')', so the last ')' marks its end
    // and the state letter is two characters after it. The result is '?' when the file could not
    // be read or is too short, as when the process is gone.
    return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}
