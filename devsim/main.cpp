// zarvik-devsim: the virtual device as a program, for the README demo, the benchmark and manual
// tries of the tool. Serves until SIGINT or SIGTERM.
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "devsim/device.h"
#include "devsim/server.h"

namespace {

constexpr char USAGE[] = R"(Usage: zarvik-devsim [options]
Runs a virtual network device that answers the zarvik tool over UDP until interrupted.

  --address A             listen at IPv4 address A (default 127.0.0.1)
  --port N                listen at UDP port N (default 5000; 0 = any free port)
  --eeprom FILE           settings EEPROM image (256 bytes): loaded at start if it exists,
                          saved after every change; when loaded, the address and port not
                          given on the command line come from it
  --flash FILE            flash image (up to 4 MiB): loaded at start if it exists, saved on exit
  --flash-id HEX6         flash identification bytes (default ef4016)
  --verbose               one line per request on stderr
  --spin-us N             busy-wait N microseconds for the next request (default 50, 0 = off)
  --help                  this text

Faults (for trying the tool's error paths):
  --silent                answer nothing
  --silent-after N        answer N requests, then nothing
  --silent-register R     answer nothing on register R
  --nak-register R        refuse (NAK) every request on register R
  --nak-after N           answer N requests, then refuse every one
  --wrong-greeting        answer the greeting with the wrong text
  --short-greeting        answer the greeting with 8 bytes only
  --delay-ms D            delay chosen replies by D ms (with --delay-register)
  --delay-register R      the register whose replies are delayed
  --delay-request N       the request (counted from 1) whose reply is delayed
  --duplicate-reply       send every reply twice
  --long-reply            send every reply as 64 bytes
  --extra-datagram        send a stray datagram from another port before every reply
  --flood-per-second N    flood the last client with stray datagrams (stops after 10000)
  --task-never-starts     task status never leaves idle
  --task-stuck            task status never returns to idle
  --host-hold-seconds N   the host holds the settings memory for N seconds
  --host-hold-reads N     ... for N reads of its control register
  --erase-never-ready     the flash stays busy after a chip erase
  --erase-busy-reads N    the flash is busy for N status reads after a chip erase
  --program-busy-reads N  ... after a page program
  --busy-page ADDR        the page at ADDR stays busy for 250 status reads
Numbers take decimal, 0x-hex or 0-octal form.
)";

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "zarvik-devsim: %s\n", message.c_str());
    std::exit(2);
}

unsigned long number(const char* text, unsigned long max) {
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > max) {
        fail(std::string("not a number up to ") + std::to_string(max) + ": " + text);
    }
    return value;
}

std::optional<std::vector<uint8_t>> load_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Written beside the target and renamed over it, so an interrupted save leaves the old file.
void save_file(const std::string& path, const uint8_t* data, size_t size) {
    const std::string partial = path + ".partial";
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    const bool written = out && std::fwrite(data, 1, size, out) == size;
    const bool closed = out && std::fclose(out) == 0;
    if (!written || !closed || std::rename(partial.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "zarvik-devsim: cannot save %s: %s\n", path.c_str(),
                     std::strerror(errno));
    }
}

struct Settings {
    std::optional<std::string> address;
    std::optional<uint16_t> port;
    std::string eeprom_file;
    std::string flash_file;
    devsim::DeviceConfig config;
    devsim::Faults faults;
    devsim::ServerOptions server;
};

std::array<uint8_t, 3> parse_flash_id(const std::string& text) {
    if (text.size() != 6 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        fail("--flash-id wants 6 hex digits, e.g. ef4016: " + text);
    }
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 16);
    return {static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

Settings parse_command_line(int argc, char** argv) {
    enum Option {
        HELP = 1000,
        ADDRESS,
        PORT,
        EEPROM,
        FLASH,
        FLASH_ID,
        VERBOSE,
        SPIN_US,
        SILENT,
        SILENT_AFTER,
        SILENT_REGISTER,
        NAK_REGISTER,
        NAK_AFTER,
        WRONG_GREETING,
        SHORT_GREETING,
        DELAY_MS,
        DELAY_REGISTER,
        DELAY_REQUEST,
        DUPLICATE_REPLY,
        LONG_REPLY,
        EXTRA_DATAGRAM,
        FLOOD,
        TASK_NEVER_STARTS,
        TASK_STUCK,
        HOST_HOLD_SECONDS,
        HOST_HOLD_READS,
        ERASE_NEVER_READY,
        ERASE_BUSY_READS,
        PROGRAM_BUSY_READS,
        BUSY_PAGE,
    };
    static const option options[] = {
        {"help", no_argument, nullptr, HELP},
        {"address", required_argument, nullptr, ADDRESS},
        {"port", required_argument, nullptr, PORT},
        {"eeprom", required_argument, nullptr, EEPROM},
        {"flash", required_argument, nullptr, FLASH},
        {"flash-id", required_argument, nullptr, FLASH_ID},
        {"verbose", no_argument, nullptr, VERBOSE},
        {"spin-us", required_argument, nullptr, SPIN_US},
        {"silent", no_argument, nullptr, SILENT},
        {"silent-after", required_argument, nullptr, SILENT_AFTER},
        {"silent-register", required_argument, nullptr, SILENT_REGISTER},
        {"nak-register", required_argument, nullptr, NAK_REGISTER},
        {"nak-after", required_argument, nullptr, NAK_AFTER},
        {"wrong-greeting", no_argument, nullptr, WRONG_GREETING},
        {"short-greeting", no_argument, nullptr, SHORT_GREETING},
        {"delay-ms", required_argument, nullptr, DELAY_MS},
        {"delay-register", required_argument, nullptr, DELAY_REGISTER},
        {"delay-request", required_argument, nullptr, DELAY_REQUEST},
        {"duplicate-reply", no_argument, nullptr, DUPLICATE_REPLY},
        {"long-reply", no_argument, nullptr, LONG_REPLY},
        {"extra-datagram", no_argument, nullptr, EXTRA_DATAGRAM},
        {"flood-per-second", required_argument, nullptr, FLOOD},
        {"task-never-starts", no_argument, nullptr, TASK_NEVER_STARTS},
        {"task-stuck", no_argument, nullptr, TASK_STUCK},
        {"host-hold-seconds", required_argument, nullptr, HOST_HOLD_SECONDS},
        {"host-hold-reads", required_argument, nullptr, HOST_HOLD_READS},
        {"erase-never-ready", no_argument, nullptr, ERASE_NEVER_READY},
        {"erase-busy-reads", required_argument, nullptr, ERASE_BUSY_READS},
        {"program-busy-reads", required_argument, nullptr, PROGRAM_BUSY_READS},
        {"busy-page", required_argument, nullptr, BUSY_PAGE},
        {nullptr, 0, nullptr, 0},
    };
    constexpr unsigned long U16 = 0xFFFF, U32 = 0xFFFFFFFF;
    Settings s;
    devsim::Faults& f = s.faults;
    int choice;
    while ((choice = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        const char* arg = optarg;
        switch (choice) {
            case HELP:
                std::fputs(USAGE, stdout);
                std::exit(0);
            case ADDRESS:
                s.address = arg;
                break;
            case PORT:
                s.port = static_cast<uint16_t>(number(arg, U16));
                break;
            case EEPROM:
                s.eeprom_file = arg;
                break;
            case FLASH:
                s.flash_file = arg;
                break;
            case FLASH_ID:
                s.config.flash_id = parse_flash_id(arg);
                break;
            case VERBOSE:
                s.server.verbose = true;
                break;
            case SPIN_US:
                s.server.spin_us = number(arg, 1'000'000);
                break;
            case SILENT:
                f.silent = true;
                break;
            case SILENT_AFTER:
                f.silent_after = number(arg, U32);
                break;
            case SILENT_REGISTER:
                f.silent_register = number(arg, U16);
                break;
            case NAK_REGISTER:
                f.nak_register = number(arg, U16);
                break;
            case NAK_AFTER:
                f.nak_after = number(arg, U32);
                break;
            case WRONG_GREETING:
                f.wrong_greeting = true;
                break;
            case SHORT_GREETING:
                f.short_greeting = true;
                break;
            case DELAY_MS:
                f.delay_ms = number(arg, 600'000);
                break;
            case DELAY_REGISTER:
                f.delay_register = number(arg, U16);
                break;
            case DELAY_REQUEST:
                f.delay_request = number(arg, U32);
                break;
            case DUPLICATE_REPLY:
                f.duplicate_reply = devsim::Times::always;
                break;
            case LONG_REPLY:
                f.long_reply = devsim::Times::always;
                break;
            case EXTRA_DATAGRAM:
                f.extra_datagram = devsim::Times::always;
                break;
            case FLOOD:
                f.flood_per_second = number(arg, 1'000'000);
                break;
            case TASK_NEVER_STARTS:
                f.task_never_starts = true;
                break;
            case TASK_STUCK:
                f.task_never_finishes = true;
                break;
            case HOST_HOLD_SECONDS:
                f.host_hold_seconds = number(arg, U32);
                break;
            case HOST_HOLD_READS:
                f.host_hold_reads = number(arg, U32);
                break;
            case ERASE_NEVER_READY:
                f.erase_never_ready = true;
                break;
            case ERASE_BUSY_READS:
                s.config.timing.erase_busy_reads = number(arg, U32);
                break;
            case PROGRAM_BUSY_READS:
                s.config.timing.program_busy_reads = number(arg, U32);
                break;
            case BUSY_PAGE:
                f.busy_page = number(arg, devsim::FLASH_SIZE - 1);
                break;
            default:
                std::fputs(USAGE, stderr);
                std::exit(2);
        }
    }
    if (optind < argc) fail(std::string("unexpected argument: ") + argv[optind]);
    return s;
}

// Loads the EEPROM file into the device; true when there was one.
bool load_eeprom(devsim::Device& device, const std::string& path) {
    const auto content = load_file(path);
    if (!content) return false;
    if (content->size() != devsim::EEPROM_SIZE) {
        fail(path + " holds " + std::to_string(content->size()) + " bytes, not " +
             std::to_string(devsim::EEPROM_SIZE));
    }
    devsim::Eeprom eeprom;
    std::copy(content->begin(), content->end(), eeprom.begin());
    device.set_eeprom(eeprom);
    return true;
}

void load_flash(devsim::Device& device, const std::string& path) {
    const auto content = load_file(path);
    if (!content) return;
    if (content->size() > devsim::FLASH_SIZE) fail(path + " is larger than the 4 MiB flash");
    device.write_flash(0, *content);
}

// What a user needs to judge a run: how much was served and what the device refused.
void report_at_exit(const devsim::Device& device, int signal_number) {
    const devsim::Counters counters = device.counters();
    std::fprintf(stderr, "zarvik-devsim: stopped (%s): %llu requests, %llu refused\n",
                 strsignal(signal_number), static_cast<unsigned long long>(counters.requests),
                 static_cast<unsigned long long>(counters.refusals));
    for (const devsim::Refusal& refusal : device.refusals()) {
        std::fprintf(stderr, "  refused (%s): %s\n", devsim::to_string(refusal.kind).c_str(),
                     refusal.detail.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings = parse_command_line(argc, argv);
    devsim::Device device(settings.config);
    device.set_faults(settings.faults);

    const bool eeprom_loaded =
        !settings.eeprom_file.empty() && load_eeprom(device, settings.eeprom_file);
    if (!settings.flash_file.empty()) load_flash(device, settings.flash_file);
    const devsim::Endpoint stored = device.eeprom_endpoint();
    settings.server.address = settings.address.value_or(
        eeprom_loaded ? stored.to_string().substr(0, stored.to_string().find(':')) : "127.0.0.1");
    settings.server.port = settings.port.value_or(eeprom_loaded ? stored.port : 5000);
    settings.server.write_address_to_eeprom = !eeprom_loaded;

    // The serving thread inherits this mask, so the signals reach sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::optional<devsim::Server> server;
    try {
        server.emplace(device, settings.server);
    } catch (const std::exception& error) {
        fail(error.what());
    }
    if (!settings.eeprom_file.empty()) {
        const std::string path = settings.eeprom_file;
        if (!eeprom_loaded) save_file(path, device.eeprom().data(), devsim::EEPROM_SIZE);
        device.on_eeprom_change([path](const devsim::Eeprom& eeprom) {
            save_file(path, eeprom.data(), eeprom.size());
        });
    }
    const auto id = device.flash_id();
    std::printf("zarvik-devsim listening at %s (flash id %02x%02x%02x)\n",
                server->endpoint().to_string().c_str(), id[0], id[1], id[2]);
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.reset();
    if (!settings.flash_file.empty()) {
        const std::vector<uint8_t> flash = device.flash();
        save_file(settings.flash_file, flash.data(), flash.size());
    }
    report_at_exit(device, signal_number);
    return 0;
}
