// zarvik-devsim: the virtual device as a program, for the README demo, the benchmark and manual
// tries of the tool. Serves one device, or a fleet on consecutive ports, until SIGINT or SIGTERM.
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devsim/device.h"
#include "devsim/server.h"

namespace {

// Printed to stdout with exit status 0 for --help, and to stderr with status 2 when getopt_long
// reports an option it does not know.
constexpr char USAGE[] = R"(Usage: zarvik-devsim [options] [--device K [options]]...
Runs a virtual network device that answers the zarvik tool over UDP until interrupted.

  --address A             listen at IPv4 address A (default 127.0.0.1)
  --port N                listen at UDP port N (default 5000; 0 = any free port)
  --devices N             run N devices, each with its own EEPROM and flash, on ports P,
                          P+1, ... where P is the base port of --port (default 1 device)
  --device K              the options after it apply to device K (1..N) alone; those before
                          any --device apply to all
  --eeprom FILE           settings EEPROM image (256 bytes): loaded at start if it exists,
                          saved after every change; when loaded, the address and port not
                          given on the command line come from it (several devices: FILE.1,
                          FILE.2, ...)
  --flash FILE            flash image (up to 4 MiB): loaded at start if it exists, saved on exit
                          (several devices: FILE.1, FILE.2, ...)
  --flash-id HEX6         flash identification bytes (default ef4016)
  --verbose               one line per request on stderr
  --spin-us N             busy-wait N microseconds for the next request (default 50 for one
                          device, 0 for several; 0 = off)
  --help                  this text

Network in front of the device (a datagram is a request or a reply):
  --latency-us N          every reply leaves N microseconds after its request arrived
  --drop-every N          lose every Nth datagram, requests and replies counted together
  --loss-rate P           lose each datagram with probability P (0 to 1)
  --duplicate-rate P      send each reply twice with probability P, the copy 50-200 us later
  --reorder-rate P        hold each reply back with probability P, so later ones overtake it
  --reorder-us N          ... by N microseconds more than the others (default 500)
  --bottleneck K          a queue on the way to the device holds at most K requests; a request
                          that finds it full is lost
  --bottleneck-us N       ... and passes one request every N microseconds (default 10)
  --seed S                the seed of --loss-rate, --duplicate-rate and --reorder-rate
                          (default 1)

Faults (for trying the tool's error paths):
  --silent                answer nothing
  --silent-after N        answer N requests, then nothing
  --silent-register R     answer nothing on register R
  --nak-register R        refuse (NAK) every request on register R
  --nak-after N           answer N requests, then refuse every one
  --wrong-greeting        answer the greeting with the wrong text
  --short-greeting        answer the greeting with 8 bytes only
  --no-echo               replies carry no operation byte, register or written value
  --delay-ms D            delay chosen replies by D ms (with --delay-register) while serving on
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
  --drop-page ADDR        programs of the page at ADDR are answered but not stored
  --drop-page-once ADDR   ... the first one only
  --drop-write-enable N   lose the Nth write-enable command (1: the one before the erase)
  --drop-write-enables    lose every write-enable command
Numbers take decimal, 0x-hex or 0-octal form.
)";

// Upper bound for both --devices and --device K; number() refuses anything larger.
constexpr unsigned MAX_DEVICES = 256;
// Used by port_of only when neither --port nor a loaded EEPROM supplies a port.
constexpr uint16_t DEFAULT_PORT = 5000;
// The spin a lone device gets when --spin-us is not given.
constexpr unsigned SINGLE_DEVICE_SPIN_US = 50;
// Every serving thread that spins holds a core; a fleet on a small machine would starve the
// tools it serves (see the man page).
constexpr unsigned FLEET_SPIN_US = 0;

// Every refused argument, bad file or failed server start ends here with status 2, the same status
// as an unknown option.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "zarvik-devsim: %s\n", message.c_str());
    std::exit(2);
}

// Base 0 lets strtoul take decimal, 0x-hex and 0-octal. The leading '-' test matters because
// strtoul would turn "-1" into its largest value instead of failing. Trailing text fails too:
// "10k" stops at 'k'. Example: "0x10" with max 255 gives 16, while "300" with max 255 fails.
unsigned long number(const char* text, unsigned long max) {
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > max) {
        fail(std::string("not a number up to ") + std::to_string(max) + ": " + text);
    }
    return value;
}

double probability(const char* text) {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // The negated range test also refuses NaN, because every comparison with NaN is false.
    if (errno != 0 || end == text || *end != '\0' || !(value >= 0 && value <= 1)) {
        fail(std::string("not a probability from 0 to 1: ") + text);
    }
    return value;
}

// A file that cannot be opened counts as absent (nullopt), not as an error; callers then keep the
// device's defaults. Otherwise every byte is read as binary.
std::optional<std::vector<uint8_t>> load_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Written beside the target and renamed over it, so an interrupted save leaves the old file.
void save_file(const std::string& path, const uint8_t* data, size_t size) {
    const std::string partial = path + ".partial";
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    // The data counts as written only if fopen succeeded and fwrite took every byte. fclose is
    // checked as well because it flushes buffered data and can fail there.
    const bool written = out && std::fwrite(data, 1, size, out) == size;
    const bool closed = out && std::fclose(out) == 0;
    // A failed save is reported with the errno of the last failing call, but the program keeps
    // serving.
    if (!written || !closed || std::rename(partial.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "zarvik-devsim: cannot save %s: %s\n", path.c_str(),
                     std::strerror(errno));
    }
}

// What one device is made of; options before any --device shape every device's.
struct DeviceSettings {
    // Collected fresh for each device by Settings::for_device.
    devsim::DeviceConfig config;
    devsim::Faults faults;
    devsim::ServerOptions server;
    // Left empty when not given, so start() can pick the default from the fleet size.
    std::optional<unsigned> spin_us;
};

using Change = std::function<void(DeviceSettings&)>;

// Address and port are optional so that values not given on the command line can come from a
// loaded EEPROM.
struct Settings {
    std::optional<std::string> address;
    std::optional<uint16_t> port;
    unsigned devices = 1;
    std::string eeprom_file;
    std::string flash_file;
    // The device options in command-line order, each for every device (0) or for device K.
    std::vector<std::pair<unsigned, Change>> changes;

    // Replays the changes in command-line order, so the later option wins. Example: "--delay-ms 5
    // --device 2 --delay-ms 9" gives device 2 a delay of 9 and every other device 5.
    DeviceSettings for_device(unsigned k) const {
        DeviceSettings d;
        for (const auto& [scope, change] : changes) {
            if (scope == 0 || scope == k) change(d);
        }
        return d;
    }
};

std::array<uint8_t, 3> parse_flash_id(const std::string& text) {
    // The digit and length check guarantees that the strtoul below cannot fail or overflow, and it
    // also refuses a sign or an 0x prefix.
    if (text.size() != 6 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        fail("--flash-id wants 6 hex digits, e.g. ef4016: " + text);
    }
    // Example: "123456" becomes {0x12, 0x34, 0x56}, with the most significant byte first.
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 16);
    return {static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

// Values start at 1000, above any character code, so they cannot be mistaken for '?' or a short
// option.
enum Option {
    HELP = 1000,
    ADDRESS,
    PORT,
    DEVICES,
    DEVICE,
    EEPROM,
    FLASH,
    FLASH_ID,
    VERBOSE,
    SPIN_US,
    LATENCY_US,
    DROP_EVERY,
    LOSS_RATE,
    DUPLICATE_RATE,
    SEED,
    REORDER_RATE,
    REORDER_US,
    BOTTLENECK,
    BOTTLENECK_US,
    SILENT,
    SILENT_AFTER,
    SILENT_REGISTER,
    NAK_REGISTER,
    NAK_AFTER,
    WRONG_GREETING,
    SHORT_GREETING,
    NO_ECHO,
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
    DROP_PAGE,
    DROP_PAGE_ONCE,
    DROP_WRITE_ENABLE,
    DROP_WRITE_ENABLES,
};

// With a null flag pointer, getopt_long returns the val field. The all-zero entry marks the end of
// the table.
const option OPTIONS[] = {
    {"help", no_argument, nullptr, HELP},
    {"address", required_argument, nullptr, ADDRESS},
    {"port", required_argument, nullptr, PORT},
    {"devices", required_argument, nullptr, DEVICES},
    {"device", required_argument, nullptr, DEVICE},
    {"eeprom", required_argument, nullptr, EEPROM},
    {"flash", required_argument, nullptr, FLASH},
    {"flash-id", required_argument, nullptr, FLASH_ID},
    {"verbose", no_argument, nullptr, VERBOSE},
    {"spin-us", required_argument, nullptr, SPIN_US},
    {"latency-us", required_argument, nullptr, LATENCY_US},
    {"drop-every", required_argument, nullptr, DROP_EVERY},
    {"loss-rate", required_argument, nullptr, LOSS_RATE},
    {"duplicate-rate", required_argument, nullptr, DUPLICATE_RATE},
    {"seed", required_argument, nullptr, SEED},
    {"reorder-rate", required_argument, nullptr, REORDER_RATE},
    {"reorder-us", required_argument, nullptr, REORDER_US},
    {"bottleneck", required_argument, nullptr, BOTTLENECK},
    {"bottleneck-us", required_argument, nullptr, BOTTLENECK_US},
    {"silent", no_argument, nullptr, SILENT},
    {"silent-after", required_argument, nullptr, SILENT_AFTER},
    {"silent-register", required_argument, nullptr, SILENT_REGISTER},
    {"nak-register", required_argument, nullptr, NAK_REGISTER},
    {"nak-after", required_argument, nullptr, NAK_AFTER},
    {"wrong-greeting", no_argument, nullptr, WRONG_GREETING},
    {"short-greeting", no_argument, nullptr, SHORT_GREETING},
    {"no-echo", no_argument, nullptr, NO_ECHO},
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
    {"drop-page", required_argument, nullptr, DROP_PAGE},
    {"drop-page-once", required_argument, nullptr, DROP_PAGE_ONCE},
    {"drop-write-enable", required_argument, nullptr, DROP_WRITE_ENABLE},
    {"drop-write-enables", no_argument, nullptr, DROP_WRITE_ENABLES},
    {nullptr, 0, nullptr, 0},
};

// A fault, network or server option, turned into its change of a device's settings.
Change device_option(int choice, const char* arg) {
    // ~0ul equals the largest unsigned long, the widest bound number() accepts.
    constexpr unsigned long U16 = 0xFFFF, U32 = 0xFFFFFFFF, U64 = ~0ul;
    using devsim::Times;
    using D = DeviceSettings;
    // The argument is parsed here, during command-line parsing, so a bad value fails at once. The
    // lambda that is returned only stores the parsed value into each device's settings later.
    switch (choice) {
        case FLASH_ID:
            return [id = parse_flash_id(arg)](D& d) { d.config.flash_id = id; };
        case VERBOSE:
            return [](D& d) { d.server.verbose = true; };
        case SPIN_US:
            return [n = number(arg, 1'000'000)](D& d) { d.spin_us = n; };
        case LATENCY_US:
            return [n = number(arg, 60'000'000)](D& d) { d.server.network.latency_us = n; };
        case DROP_EVERY:
            return [n = number(arg, U64)](D& d) { d.server.network.drop_every = n; };
        case LOSS_RATE:
            return [p = probability(arg)](D& d) { d.server.network.loss_rate = p; };
        case DUPLICATE_RATE:
            return [p = probability(arg)](D& d) { d.server.network.duplicate_rate = p; };
        case SEED:
            return [n = number(arg, U64)](D& d) { d.server.network.seed = n; };
        case REORDER_RATE:
            return [p = probability(arg)](D& d) { d.server.network.reorder_rate = p; };
        case REORDER_US:
            return [n = number(arg, 60'000'000)](D& d) { d.server.network.reorder_us = n; };
        case BOTTLENECK:
            return [n = number(arg, U32)](D& d) { d.server.network.bottleneck = n; };
        case BOTTLENECK_US:
            return [n = number(arg, 60'000'000)](D& d) { d.server.network.bottleneck_us = n; };
        case SILENT:
            return [](D& d) { d.faults.silent = true; };
        case SILENT_AFTER:
            return [n = number(arg, U32)](D& d) { d.faults.silent_after = n; };
        case SILENT_REGISTER:
            return [n = number(arg, U16)](D& d) { d.faults.silent_register = n; };
        case NAK_REGISTER:
            return [n = number(arg, U16)](D& d) { d.faults.nak_register = n; };
        case NAK_AFTER:
            return [n = number(arg, U32)](D& d) { d.faults.nak_after = n; };
        case WRONG_GREETING:
            return [](D& d) { d.faults.wrong_greeting = true; };
        case SHORT_GREETING:
            return [](D& d) { d.faults.short_greeting = true; };
        case NO_ECHO:
            return [](D& d) { d.faults.no_echo = true; };
        case DELAY_MS:
            return [n = number(arg, 600'000)](D& d) { d.faults.delay_ms = n; };
        case DELAY_REGISTER:
            return [n = number(arg, U16)](D& d) { d.faults.delay_register = n; };
        case DELAY_REQUEST:
            return [n = number(arg, U32)](D& d) { d.faults.delay_request = n; };
        case DUPLICATE_REPLY:
            return [](D& d) { d.faults.duplicate_reply = Times::always; };
        case LONG_REPLY:
            return [](D& d) { d.faults.long_reply = Times::always; };
        case EXTRA_DATAGRAM:
            return [](D& d) { d.faults.extra_datagram = Times::always; };
        case FLOOD:
            return [n = number(arg, 1'000'000)](D& d) { d.faults.flood_per_second = n; };
        case TASK_NEVER_STARTS:
            return [](D& d) { d.faults.task_never_starts = true; };
        case TASK_STUCK:
            return [](D& d) { d.faults.task_never_finishes = true; };
        case HOST_HOLD_SECONDS:
            return [n = number(arg, U32)](D& d) { d.faults.host_hold_seconds = n; };
        case HOST_HOLD_READS:
            return [n = number(arg, U32)](D& d) { d.faults.host_hold_reads = n; };
        case ERASE_NEVER_READY:
            return [](D& d) { d.faults.erase_never_ready = true; };
        case ERASE_BUSY_READS:
            return [n = number(arg, U32)](D& d) { d.config.timing.erase_busy_reads = n; };
        case PROGRAM_BUSY_READS:
            return [n = number(arg, U32)](D& d) { d.config.timing.program_busy_reads = n; };
        case BUSY_PAGE:
            // Any byte address inside the flash is accepted.
            return [n = number(arg, devsim::FLASH_SIZE - 1)](D& d) { d.faults.busy_page = n; };
        case DROP_PAGE:
        case DROP_PAGE_ONCE: {
            // The two options share one lambda and differ only in how often the drop applies.
            const auto times = choice == DROP_PAGE ? Times::always : Times::once;
            return [n = number(arg, devsim::FLASH_SIZE - 1), times](D& d) {
                d.faults.drop_page = n;
                d.faults.drop_page_times = times;
            };
        }
        case DROP_WRITE_ENABLE: {
            const uint64_t n = number(arg, U64);
            // Zero is refused because write-enable commands are counted from 1.
            if (n == 0) fail("--drop-write-enable counts from 1");
            return [n](D& d) { d.faults.drop_write_enable_number = n; };
        }
        case DROP_WRITE_ENABLES:
            return [](D& d) { d.faults.drop_write_enable = Times::always; };
    }
    // Options handled by parse_command_line, and the '?' returned for unknown ones, yield no
    // change; the caller then prints the usage.
    return nullptr;
}

Settings parse_command_line(int argc, char** argv) {
    Settings s;
    // Options that come before any --device are recorded with scope 0 and apply to all devices.
    unsigned scope = 0;  // 0 until the first --device
    // Whole-program options are refused once a --device has set a scope.
    const auto for_all_only = [&scope](const char* name) {
        if (scope != 0) {
            fail(std::string("--") + name + " applies to all devices: give it before --device");
        }
    };
    int choice;
    // An empty short-option string means only the long options in OPTIONS are recognised.
    while ((choice = getopt_long(argc, argv, "", OPTIONS, nullptr)) != -1) {
        const char* arg = optarg;
        switch (choice) {
            case HELP:
                std::fputs(USAGE, stdout);
                std::exit(0);
            case ADDRESS:
                for_all_only("address");
                s.address = arg;
                break;
            case PORT:
                for_all_only("port");
                // The cast cannot truncate, because number() already capped the value at 0xFFFF.
                // Zero means any free port.
                s.port = static_cast<uint16_t>(number(arg, 0xFFFF));
                break;
            case DEVICES:
                for_all_only("devices");
                // Since --devices must come before any --device, the count is fixed before any
                // scoped option is recorded.
                s.devices = number(arg, MAX_DEVICES);
                if (s.devices == 0) fail("--devices wants 1 or more");
                break;
            case DEVICE:
                // Only the range 1..MAX_DEVICES is checked here. Against the device count it is
                // checked once parsing ends, and only for a --device that is followed by at least
                // one device option.
                scope = number(arg, MAX_DEVICES);
                if (scope == 0) fail("--device counts from 1");
                break;
            case EEPROM:
                for_all_only("eeprom");
                s.eeprom_file = arg;
                break;
            case FLASH:
                for_all_only("flash");
                s.flash_file = arg;
                break;
            default:
                // An empty Change means the option is not a per-device one.
                if (Change change = device_option(choice, arg)) {
                    s.changes.emplace_back(scope, std::move(change));
                    break;
                }
                std::fputs(USAGE, stderr);
                std::exit(2);
        }
    }
    // Positional arguments are not accepted.
    if (optind < argc) fail(std::string("unexpected argument: ") + argv[optind]);
    for (const auto& [k, change] : s.changes) {
        // Example: with --devices 2, "--device 3 --silent" fails here.
        if (k > s.devices) {
            fail("--device " + std::to_string(k) + ": there are " + std::to_string(s.devices) +
                 " devices");
        }
    }
    return s;
}

// Loads the EEPROM file into the device; true when there was one.
bool load_eeprom(devsim::Device& device, const std::string& path) {
    // A missing file returns false and leaves the device as it was. A file of any other size than
    // EEPROM_SIZE stops the program.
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

// The image is written from address 0. A file shorter than the flash is accepted, and this call
// leaves the flash beyond it untouched.
void load_flash(devsim::Device& device, const std::string& path) {
    const auto content = load_file(path);
    if (!content) return;
    if (content->size() > devsim::FLASH_SIZE) fail(path + " is larger than the 4 MiB flash");
    device.write_flash(0, *content);
}

std::string ip_text(const devsim::Endpoint& at) {
    // Keeps the text before the first ':', to serve as the listening address.
    const std::string text = at.to_string();
    return text.substr(0, text.find(':'));
}

// One device of the fleet: its model, its server, its files.
struct RunningDevice {
    unsigned number = 1;
    // Prefixed to messages, hence its trailing space.
    std::string name;  // "" alone, "device K " in a fleet
    std::string eeprom_file;
    std::string flash_file;
    std::unique_ptr<devsim::Device> device;
    std::unique_ptr<devsim::Server> server;
    devsim::Endpoint at;
    // Saved here because start() does not keep the server options for report_at_exit.
    bool impaired = false;  // the network options were given
    bool reordering = false;
    bool bottleneck = false;
};

// A file per device: FILE alone, FILE.K in a fleet.
std::string file_of(const std::string& path, unsigned k, unsigned devices) {
    if (path.empty() || devices == 1) return path;
    return path + "." + std::to_string(k);
}

// The port comes from --port first, then from the loaded EEPROM, then from DEFAULT_PORT. A base of
// 0 gives every device a free port of the kernel's choosing. Example: base 5000 puts device 3 at
// 5002; base 65535 with two devices fails for device 2.
uint16_t port_of(const Settings& s, unsigned k, std::optional<uint16_t> stored) {
    if (!s.port && stored) return *stored;
    const unsigned base = s.port.value_or(DEFAULT_PORT);
    if (base == 0) return 0;
    if (base + k - 1 > 0xFFFF)
        fail("device " + std::to_string(k) + " would need a port past 65535");
    return static_cast<uint16_t>(base + k - 1);
}

void start(RunningDevice& d, const Settings& settings) {
    DeviceSettings wanted = settings.for_device(d.number);
    d.device = std::make_unique<devsim::Device>(wanted.config);
    devsim::Device& device = *d.device;
    device.set_faults(wanted.faults);

    // The EEPROM is loaded before the stored endpoint is read below, so that endpoint reflects the
    // file.
    const bool eeprom_loaded = !d.eeprom_file.empty() && load_eeprom(device, d.eeprom_file);
    if (!d.flash_file.empty()) load_flash(device, d.flash_file);
    const devsim::Endpoint stored = device.eeprom_endpoint();
    devsim::ServerOptions& options = wanted.server;
    // --address wins; otherwise a loaded EEPROM supplies the address, and without one the default
    // is loopback.
    options.address = settings.address.value_or(eeprom_loaded ? ip_text(stored) : "127.0.0.1");
    options.port = port_of(settings, d.number,
                           eeprom_loaded ? std::optional<uint16_t>(stored.port) : std::nullopt);
    // The Server constructor then writes the endpoint it actually bound into the EEPROM, so with
    // port 0 that is the port the kernel picked.
    options.write_address_to_eeprom = !eeprom_loaded;
    options.spin_us =
        wanted.spin_us.value_or(settings.devices == 1 ? SINGLE_DEVICE_SPIN_US : FLEET_SPIN_US);
    // Saving is set up before the first request is served: a change made by the very first
    // requests is saved, and the defaults never overwrite it.
    if (!d.eeprom_file.empty()) {
        const std::string path = d.eeprom_file;
        device.on_eeprom_change([path](const devsim::Eeprom& eeprom) {
            save_file(path, eeprom.data(), eeprom.size());
        });
        if (!eeprom_loaded) {
            // The Server constructor calls this after writing the bound address and before
            // starting its serving thread, so the new file holds that address. An exception thrown
            // here makes the constructor close its sockets and rethrow.
            options.before_serving = [&device, path] {
                save_file(path, device.eeprom().data(), devsim::EEPROM_SIZE);
            };
        }
    }
    // A bad address, a failed bind or a throwing before_serving all end the program, with the
    // device's name in front of the message.
    try {
        d.server = std::make_unique<devsim::Server>(device, options);
    } catch (const std::exception& error) {
        fail(d.name + error.what());
    }
    // Read after binding, so it shows the real port even when 0 was asked for.
    d.at = d.server->endpoint();
    d.impaired = options.network.any();
    d.reordering = options.network.reorder_rate > 0;
    d.bottleneck = options.network.bottleneck > 0;
}

// What a user needs to judge a run: how much was served, what the device refused, and what the
// network and the flash faults did.
void report_at_exit(const RunningDevice& d, int signal_number) {
    const devsim::Counters counters = d.device->counters();
    // A lone device has an empty name and so prints no location.
    const std::string where = d.name.empty() ? "" : d.name + "at " + d.at.to_string() + " ";
    std::fprintf(stderr, "zarvik-devsim: %sstopped (%s): %llu requests, %llu refused\n",
                 where.c_str(), strsignal(signal_number),
                 static_cast<unsigned long long>(counters.requests),
                 static_cast<unsigned long long>(counters.refusals));
    // Called after Server::stop, this returns the counters kept at stop time.
    const devsim::NetworkCounters network = d.server->network_counters();
    // A delay fault holds replies even without network options, so replies_delayed alone is enough
    // to print this line.
    if (d.impaired || network.replies_delayed > 0) {
        std::fprintf(stderr,
                     "  network: %llu requests lost, %llu replies lost, %llu replies "
                     "duplicated, %llu replies delayed",
                     static_cast<unsigned long long>(network.requests_dropped),
                     static_cast<unsigned long long>(network.replies_dropped),
                     static_cast<unsigned long long>(network.replies_duplicated),
                     static_cast<unsigned long long>(network.replies_delayed));
        // Only when asked for, so the line stays as it was for the other options.
        if (d.reordering) {
            std::fprintf(stderr, ", %llu replies reordered",
                         static_cast<unsigned long long>(network.replies_reordered));
        }
        if (d.bottleneck) {
            std::fprintf(stderr, ", %llu requests lost at the bottleneck",
                         static_cast<unsigned long long>(network.requests_over_bottleneck));
        }
        std::fputc('\n', stderr);
    }
    // Printed only when one of the flash faults actually took effect.
    if (counters.pages_not_stored > 0 || counters.write_enables_dropped > 0) {
        std::fprintf(stderr, "  faults: %llu pages not stored, %llu write enables dropped\n",
                     static_cast<unsigned long long>(counters.pages_not_stored),
                     static_cast<unsigned long long>(counters.write_enables_dropped));
    }
    // Each refusal the device recorded, such as an address the server could not bind after a host
    // reset.
    for (const devsim::Refusal& refusal : d.device->refusals()) {
        std::fprintf(stderr, "  refused (%s): %s\n", devsim::to_string(refusal.kind).c_str(),
                     refusal.detail.c_str());
    }
}

}  // namespace

// Starts every device, prints where each one listens, waits for a stop signal, then saves flash
// images and reports.
int main(int argc, char** argv) {
    const Settings settings = parse_command_line(argc, argv);

    // The serving threads inherit this mask, so the signals reach sigwait below.
    sigset_t stop_signals;
    // The signals are blocked before any server thread starts; blocked signals stay pending for
    // sigwait instead of killing the process.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // The vector is sized once and never grows, so the references taken in the loop stay valid.
    std::vector<RunningDevice> fleet(settings.devices);
    for (unsigned k = 1; k <= settings.devices; ++k) {
        RunningDevice& d = fleet[k - 1];
        d.number = k;
        d.name = settings.devices == 1 ? "" : "device " + std::to_string(k) + " ";
        d.eeprom_file = file_of(settings.eeprom_file, k, settings.devices);
        d.flash_file = file_of(settings.flash_file, k, settings.devices);
        // Devices start in order; a failure exits through fail() before later devices start.
        start(d, settings);
    }
    // Listening lines are printed only after every device has bound. The flush below makes them
    // visible at once to a program reading stdout through a pipe.
    for (const RunningDevice& d : fleet) {
        const auto id = d.device->flash_id();
        std::printf("zarvik-devsim %slistening at %s (flash id %02x%02x%02x)\n", d.name.c_str(),
                    d.at.to_string().c_str(), id[0], id[1], id[2]);
    }
    std::fflush(stdout);

    int signal_number = 0;
    // Blocks until SIGINT or SIGTERM arrives; the signal number is passed on to the report.
    sigwait(&stop_signals, &signal_number);
    // Every server is stopped and its threads joined before any flash is read, so no request can
    // change the flash while it is being saved.
    for (RunningDevice& d : fleet) d.server->stop();
    for (const RunningDevice& d : fleet) {
        // Unlike the EEPROM, which is saved on every change, the flash is written only here.
        if (d.flash_file.empty()) continue;
        const std::vector<uint8_t> flash = d.device->flash();
        save_file(d.flash_file, flash.data(), flash.size());
    }
    // Reports come after all saving, one block per device.
    for (const RunningDevice& d : fleet) report_at_exit(d, signal_number);
    return 0;
}
