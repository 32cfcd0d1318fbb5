// The virtual device: a model of the managed network device (register file, mailbox host,
// settings EEPROM, SPI engine and its NOR flash) that answers one request datagram at a time.
//
// It is written from what the device does, not from what the tool sends: it shares no code or
// header with the tool. What a real device would refuse (a malformed datagram, a page program
// without write enable, a flash command while busy, an unknown task) it refuses and records, so
// a test can assert that nothing was refused.
//
// Every public method is thread-safe: a test may inspect or break the device while a Server
// thread serves it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace devsim {

using RegisterValue = std::array<uint8_t, 8>;

// --- The device's numbers ------------------------------------------------------------------

// Register addresses with a meaning of their own; every other address is a plain 8-byte store.
enum Register : uint16_t {
    SPI_SETUP_REG = 0x0000,
    SPI_CTRL_REG = 0x0008,
    SPI_CMD_REG = 0x0010,
    SPI_PAGE_HEAD_REG = 0x0018,
    SPI_PAGE_DATA_REG = 0x0020,
    SPI_PAGE_TAIL_REG = 0x0028,
    TASK_REG = 0x4000,
    TASK_DATA_REG = 0x4008,
    HOST_CTRL_REG = 0x4010,
};

// Task command: [0] direction, [1..2] code big-endian, [3] 0, [4..7] argument big-endian.
constexpr uint8_t TASK_READ = 0x80;
constexpr uint8_t TASK_WRITE = 0x00;
constexpr uint16_t RESET_TASK = 0x0000;   // write: the host re-reads its settings
constexpr uint16_t EEPROM_TASK = 0x0900;  // + n (1..8): move n bytes at the EEPROM offset

constexpr uint8_t ACK_MARK = 0x88;
constexpr uint8_t NAK_MARK = 0x00;         // byte 1 of a refused-by-fault reply
constexpr uint8_t TASK_STATUS_IDLE = 1;    // no task under way, or the last one finished
constexpr uint8_t TASK_STATUS_BUSY = 2;    // the host is working on a task
constexpr size_t GREETING_SIZE = 18;       // "eyokqgawbxvxqqzne" and its NUL
constexpr size_t READ_REQUEST_SIZE = 22;   // also the size of a read reply
constexpr size_t WRITE_REQUEST_SIZE = 18;  // also the size of a write reply and the greeting reply
constexpr size_t LONG_REPLY_SIZE = 64;     // size of a reply under the long_reply fault
constexpr size_t MAX_REPLY_SIZE = 64;      // a reply buffer of this size always suffices

// Settings EEPROM (24Cxx kind): 256 bytes, offsets wrap.
constexpr size_t EEPROM_SIZE = 256;
namespace eeprom_layout {
constexpr uint16_t MAC = 0;              // 6 bytes
constexpr uint16_t IP = 8;               // 4 octets, dotted order
constexpr uint16_t PORT = 12;            // 2 bytes, big-endian
constexpr uint16_t MULTICAST_FLAG = 16;  // 1 = on
constexpr uint16_t MULTICAST_IP = 24;    // 4 octets
constexpr uint16_t TS_PORT = 28;         // 2 bytes, big-endian
}  // namespace eeprom_layout
using Eeprom = std::array<uint8_t, EEPROM_SIZE>;

// NOR flash: 4 MiB, erased to 0xFF, programmed in 256-byte pages.
constexpr uint32_t FLASH_SIZE = 0x400000;
constexpr uint32_t FLASH_PAGE_SIZE = 256;
constexpr uint8_t FLASH_STATUS_BUSY = 0x01;  // status bit 0
constexpr uint8_t FLASH_STATUS_WEL = 0x02;   // status bit 1: write-enable latch

// The datagram sent from another local port by the stray-datagram faults: it looks like an
// accepted read reply whose value is "STRAY" so a test can recognise it where it ends up.
constexpr std::array<uint8_t, 22> STRAY_DATAGRAM = {0x00, ACK_MARK, 0x00, 0x00, 'S',  'T',
                                                    'R',  'A',      'Y',  0x00, 0x00, 0x00};

// IPv4 address (octets in dotted order) and UDP port.
struct Endpoint {
    std::array<uint8_t, 4> ip{127, 0, 0, 1};
    uint16_t port = 0;

    bool operator==(const Endpoint&) const = default;
    std::string to_string() const;  // "127.0.0.1:5000"
    // Parses a dotted IPv4 text (no port); nullopt when it is no address.
    static std::optional<std::array<uint8_t, 4>> parse_ip(const std::string& text);
};

// --- Inspection ----------------------------------------------------------------------------

enum class RequestKind { greeting, read, write, malformed, unanswered_stray };
enum class Response { ack, nak, greeting, none };

// One received datagram, as the request log keeps it.
struct LogEntry {
    RequestKind kind = RequestKind::malformed;
    uint16_t reg = 0;       // register address (read/write)
    RegisterValue value{};  // the value written, or the value a read returned
    size_t size = 0;        // raw datagram size
    Endpoint arrived_at;    // the listening address it came in at
    Response response = Response::none;
};

enum class RefusalKind {
    malformed_request,     // not a greeting, read or write of the right size and shape
    unknown_task,          // task code or direction the host does not know
    task_while_busy,       // a task command while the previous task is under way
    flash_busy,            // a flash command other than read status while busy
    no_write_enable,       // erase or page program without the write-enable latch
    page_sequence,         // page registers written out of order (tail without head, ...)
    bad_spi_transaction,   // control value the engine cannot run, or an unknown opcode
    address_not_bindable,  // a reset asked for a listening address this machine cannot bind
};
std::string to_string(RefusalKind kind);

struct Refusal {
    RefusalKind kind;
    uint16_t reg = 0;
    RegisterValue value{};
    std::string detail;  // one line for humans
};

struct Counters {
    uint64_t requests = 0;            // datagrams handled (any kind)
    uint64_t replies = 0;             // datagrams answered
    uint64_t task_status_reads = 0;   // reads of TASK_REG
    uint64_t host_ctrl_reads = 0;     // reads of HOST_CTRL_REG
    uint64_t host_ctrl_writes = 0;    // writes of HOST_CTRL_REG
    uint64_t flash_status_reads = 0;  // read-status (0x05) transactions
    uint64_t chip_erases = 0;
    uint64_t pages_programmed = 0;
    uint64_t host_resets = 0;
    uint64_t refusals = 0;               // all refusals, also those beyond the kept list
    uint64_t pages_not_stored = 0;       // page programs lost to the drop_page fault
    uint64_t write_enable_commands = 0;  // writes of the write-enable command to SPI_CMD_REG
    uint64_t write_enables_dropped = 0;  // ... dropped by the drop_write_enable faults
};

// --- Timing and faults ---------------------------------------------------------------------

// How long the device takes, counted in polls (the tool's pauses are faked in unit tests).
struct Timing {
    // Task status reads that still show busy after a command; the task is carried out at the
    // next read, which shows idle. 1: the start poll sees "started", the completion poll "done".
    unsigned task_busy_polls = 1;
    unsigned erase_busy_reads = 0;    // flash status reads that show busy after a chip erase
    unsigned program_busy_reads = 0;  // ... after a page program (0: ready at the first read)
};

enum class Times { never, once, always };  // "once" switches itself back to never when used

// Misbehaviours, all off by default. Request numbers count every datagram handled since the
// Device was made (Counters::requests), the first being 1.
//
// Without faults a reply echoes its request: byte 0 is the request's operation byte (0x80 read,
// 0x00 write), bytes 2-3 the register address, and a write reply carries the written value in
// bytes 4-11. `no_echo` turns that off, as some firmware builds do.
struct Faults {
    // Transport: whether and how a request is answered.
    bool silent = false;                        // no reply at all; the request is not carried out
    std::optional<uint64_t> silent_after{};     // answer N requests, then go silent
    std::optional<uint16_t> silent_register{};  // silent for requests on this register
    std::optional<uint16_t> nak_register{};     // NAK (byte 1 != 0x88) on this register
    std::optional<uint64_t> nak_after{};        // answer N requests, then NAK every one
    bool wrong_greeting = false;                // greeting answer with "connectno"
    bool short_greeting = false;                // greeting answer of 8 bytes
    Times long_reply = Times::never;            // reply padded to LONG_REPLY_SIZE bytes
    Times duplicate_reply = Times::never;       // the reply sent twice
    size_t truncate_reply_to = 0;               // >0: replies cut to this many bytes
    Times extra_datagram = Times::never;        // STRAY_DATAGRAM from another port before a reply
    uint32_t delay_ms = 0;                      // delay of the replies chosen below
    std::optional<uint16_t> delay_register{};   // delay replies on this register
    std::optional<uint64_t> delay_request{};    // delay the reply to this request number
    uint32_t flood_per_second = 0;              // stray datagrams to the last client (server)
    uint32_t flood_limit = 10000;               // the flood stops (and clears) after this many
    bool no_echo = false;  // reply bytes 0, 2, 3 zero, and a write reply's value zero too

    // Mailbox host.
    bool task_never_starts = false;    // status stays idle; the task is dropped
    bool task_never_finishes = false;  // status stays busy; the task waits
    // The host holds the settings memory (HOST_CTRL_REG byte 0 = 1) for this long and/or for
    // this many reads of HOST_CTRL_REG, whichever lasts longer. Each is counted from the
    // set_faults or update_faults call that changed it.
    uint32_t host_hold_seconds = 0;
    uint32_t host_hold_reads = 0;

    // Flash.
    bool erase_never_ready = false;       // busy after an erase for as long as this is set
    std::optional<uint32_t> busy_page{};  // page address that stays busy ...
    unsigned busy_page_reads = 250;       // ... for this many status reads
    // The request writing the write-enable command (0x06) to SPI_CMD_REG is lost: not carried
    // out, not answered. Either the next one(s), or the Nth since the Device was made
    // (Counters::write_enable_commands, the first being 1).
    Times drop_write_enable = Times::never;
    std::optional<uint64_t> drop_write_enable_number{};
    // A program of the page at this address is answered and runs its busy time as usual, but
    // the flash keeps its bytes: only a read-back shows it.
    std::optional<uint32_t> drop_page{};
    Times drop_page_times = Times::always;
};

// What the server has to do beyond sending the reply; filled by Device::handle.
struct Delivery {
    bool extra_datagram_first = false;  // send STRAY_DATAGRAM from the stray port before the reply
    bool duplicate = false;             // send the reply twice
    uint32_t delay_ms = 0;              // wait this long before replying
    uint32_t flood_per_second = 0;      // a flood is wanted (the server starts it if idle)
    bool host_reset = false;            // the host re-read its settings: see eeprom_endpoint()
    LogEntry summary;                   // the request as the log would keep it
};

struct DeviceConfig {
    std::array<uint8_t, 3> flash_id{0xEF, 0x40, 0x16};
    Timing timing{};
    Endpoint address{{127, 0, 0, 1}, 5000};  // written into the EEPROM defaults
};

class Device {
  public:
    explicit Device(DeviceConfig config = {});
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Handles one request datagram; writes the reply (if any) into `reply` and returns its size,
    // 0 when there is no reply. Never reads or writes beyond the two spans. `reply` should hold
    // MAX_REPLY_SIZE bytes; a smaller one gets a cut reply.
    size_t handle(std::span<const uint8_t> request, std::span<uint8_t> reply);
    size_t handle(std::span<const uint8_t> request, std::span<uint8_t> reply,
                  const Endpoint& arrived_at, Delivery& delivery);
    // A datagram that arrived where the device does not answer (the stray port): logged only.
    void note_unanswered(std::span<const uint8_t> request, const Endpoint& arrived_at);

    // Settings memory.
    Eeprom eeprom() const;
    void set_eeprom(const Eeprom& content);
    void write_eeprom(uint16_t offset, std::span<const uint8_t> bytes);  // wraps at 256
    Endpoint eeprom_endpoint() const;              // IP and port as the EEPROM holds them
    void set_eeprom_endpoint(const Endpoint& at);  // writes IP and port into the EEPROM
    // Called (under the device lock: do not call back into the Device) after every EEPROM change
    // made by a task, e.g. to save it to a file.
    void on_eeprom_change(std::function<void(const Eeprom&)> observer);

    // Flash (offsets wrap at FLASH_SIZE).
    void read_flash(uint32_t offset, std::span<uint8_t> out) const;
    void write_flash(uint32_t offset, std::span<const uint8_t> bytes);  // plain store, for setup
    void fill_flash(uint8_t byte);
    std::vector<uint8_t> flash() const;  // a copy of all 4 MiB
    std::array<uint8_t, 3> flash_id() const;
    uint8_t flash_status() const;  // without counting it as a status read
    bool write_enabled() const;

    // The value last written to a register (for TASK_DATA_REG: its current content, which a read
    // task also fills). Reads of TASK_REG, HOST_CTRL_REG and SPI_CTRL_REG answer differently.
    RegisterValue register_value(uint16_t reg) const;
    void set_register(uint16_t reg, const RegisterValue& value);

    // Request log: off by default and free when off. Keeps at most `limit` entries.
    void set_request_log(bool on, size_t limit = 1u << 20);
    std::vector<LogEntry> request_log() const;
    void clear_request_log();

    std::vector<Refusal> refusals() const;  // at most 1000 kept; Counters::refusals counts all
    void clear_refusals();
    // For the server: things it refuses on the device's behalf (an address it cannot bind).
    void record_refusal(RefusalKind kind, std::string detail);

    Counters counters() const;

    Faults faults() const;
    void set_faults(const Faults& faults);
    void update_faults(const std::function<void(Faults&)>& change);
    Timing timing() const;
    void set_timing(const Timing& timing);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace devsim
