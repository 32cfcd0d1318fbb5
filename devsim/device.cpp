/*
 * The virtual device answers each datagram by classifying it, then reading or writing a register
 * store in which a few registers are routed to the mailbox host or the SPI flash model, all under
 * a set of injectable faults. Device keeps every piece of state in one State behind a single
 * mutex, and each public method locks it, so handle can run on a server thread while a caller
 * reads counters, flash or the log. handle resets the Delivery, counts the request, refuses
 * malformed input or calls answer, and logs the summary last. Faults held as Times are consumed
 * through use_once, and counters() merges State's counters with the flash model's own.
 */
#include "devsim/device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "mailbox_host.h"
#include "spi_flash.h"

namespace devsim {

namespace {

constexpr char HELLO_TEXT[GREETING_SIZE] = "eyokqgawbxvxqqzne";
// Refusals beyond this many are still counted, but no longer stored, so a stream of bad datagrams
// cannot grow the vector without bound.
constexpr size_t KEPT_REFUSALS = 1000;
constexpr uint8_t LONG_REPLY_FILLER = 0xEE;
constexpr uint8_t REQUEST_READ = 0x80;
constexpr uint8_t REQUEST_WRITE = 0x00;
constexpr uint8_t WRITE_ENABLE_COMMAND = 0x06;  // the flash's opcode, byte 0 of SPI_CMD_REG

// The registers whose writes, after landing in the plain store, are also passed to the SPI flash
// model.
bool is_engine_register(uint16_t reg) {
    return reg == SPI_SETUP_REG || reg == SPI_CTRL_REG || reg == SPI_CMD_REG ||
           reg == SPI_PAGE_HEAD_REG || reg == SPI_PAGE_DATA_REG || reg == SPI_PAGE_TAIL_REG;
}

// Sorts a datagram into greeting, read, write or malformed; fills reg and value of `entry`.
void classify(std::span<const uint8_t> request, LogEntry& entry) {
    // The size is kept for every datagram, malformed ones included, so the refusal detail and the
    // log can show it.
    entry.size = request.size();
    // The greeting is recognised only by exact size and exact bytes, and it is checked before the
    // register forms.
    if (request.size() == GREETING_SIZE &&
        std::memcmp(request.data(), HELLO_TEXT, GREETING_SIZE) == 0) {
        entry.kind = RequestKind::greeting;
        return;
    }
    const bool read = request.size() == READ_REQUEST_SIZE && request[0] == REQUEST_READ;
    const bool write = request.size() == WRITE_REQUEST_SIZE && request[0] == REQUEST_WRITE;
    // Through the short-circuit, request[1] is only read once the size check for a read or a write
    // has passed, so a datagram that is too short is never indexed past its end.
    if ((!read && !write) || request[1] != 0) {
        entry.kind = RequestKind::malformed;
        // Up to the first 8 bytes are kept for the refusal and the log; a 3-byte datagram copies
        // 3.
        std::copy_n(request.begin(), std::min<size_t>(request.size(), 8), entry.value.begin());
        return;
    }
    entry.kind = read ? RequestKind::read : RequestKind::write;
    // The register number is big-endian in bytes 2 and 3: the bytes 0x80 0x00 0x01 0x00 give reg
    // 0x0100.
    entry.reg = static_cast<uint16_t>(request[2] << 8 | request[3]);
    // A write carries its 8-byte value in bytes 4 to 11.
    if (write) std::copy_n(request.begin() + 4, 8, entry.value.begin());
}

// A Times setting of never does not fire, and once fires a single time before becoming never; any
// other setting fires each time and stays as it is.
bool use_once(Times& times) {
    if (times == Times::never) return false;
    if (times == Times::once) times = Times::never;
    return true;
}

// Every byte reads as erased except the fields set below, and ports are stored big-endian: 1234
// becomes 0x04 0xD2.
Eeprom default_eeprom(const Endpoint& address) {
    Eeprom content;
    content.fill(0xFF);  // an erased 24Cxx
    const uint8_t mac[6] = {0x02, 0x5a, 0x52, 0x56, 0x49, 0x4b};
    std::copy_n(mac, 6, content.begin() + eeprom_layout::MAC);
    content[eeprom_layout::MULTICAST_FLAG] = 0;
    const uint8_t group[4] = {239, 0, 0, 1};
    std::copy_n(group, 4, content.begin() + eeprom_layout::MULTICAST_IP);
    const uint16_t ts_port = 1234;
    content[eeprom_layout::TS_PORT] = ts_port >> 8;
    content[eeprom_layout::TS_PORT + 1] = ts_port & 0xFF;
    std::copy_n(address.ip.begin(), 4, content.begin() + eeprom_layout::IP);
    content[eeprom_layout::PORT] = address.port >> 8;
    content[eeprom_layout::PORT + 1] = address.port & 0xFF;
    return content;
}

}  // namespace

std::string Endpoint::to_string() const {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port);
    return text;
}

std::optional<std::array<uint8_t, 4>> Endpoint::parse_ip(const std::string& text) {
    unsigned octets[4];
    char end = 0;
    if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &octets[0], &octets[1], &octets[2],
                    &octets[3], &end) != 4) {
        return std::nullopt;
    }
    std::array<uint8_t, 4> ip;
    for (int i = 0; i < 4; ++i) {
        if (octets[i] > 255) return std::nullopt;
        ip[i] = static_cast<uint8_t>(octets[i]);
    }
    return ip;
}

std::string to_string(RefusalKind kind) {
    switch (kind) {
        case RefusalKind::malformed_request:
            return "malformed request";
        case RefusalKind::unknown_task:
            return "unknown task";
        case RefusalKind::task_while_busy:
            return "task while busy";
        case RefusalKind::flash_busy:
            return "flash busy";
        case RefusalKind::no_write_enable:
            return "no write enable";
        case RefusalKind::page_sequence:
            return "page sequence";
        case RefusalKind::bad_spi_transaction:
            return "bad SPI transaction";
        case RefusalKind::address_not_bindable:
            return "address not bindable";
    }
    // Reached only for a value outside the enumerators.
    return "refusal";
}

struct Device::State {
    explicit State(const DeviceConfig& config)
        : timing(config.timing), flash(config.flash_id), registers(65536) {
        host.eeprom = default_eeprom(config.address);
    }

    void refuse(Refusal refusal) {
        ++counters.refusals;
        if (refusals.size() < KEPT_REFUSALS) refusals.push_back(std::move(refusal));
    }
    // Takes the optional results of host.post and flash.write_register; an empty result adds
    // nothing.
    void refuse(std::optional<Refusal> refusal) {
        if (refusal) refuse(std::move(*refusal));
    }

    RegisterValue read_register(uint16_t reg, Delivery& delivery);
    void write_register(uint16_t reg, const RegisterValue& value);
    bool drops_write_enable(const LogEntry& entry);
    size_t answer(std::span<const uint8_t> request, std::span<uint8_t> reply, Delivery& delivery);
    // Entries are kept only while logging is on and until log_limit is reached; later entries are
    // dropped, not rotated.
    void record(const LogEntry& entry) {
        if (log_on && log.size() < log_limit) log.push_back(entry);
    }

    mutable std::mutex mutex;
    Timing timing;
    Faults faults;
    MailboxHost host;
    SpiFlash flash;
    std::vector<RegisterValue> registers;  // the plain store, also the last value written
    bool log_on = false;
    size_t log_limit = 0;
    std::vector<LogEntry> log;
    std::vector<Refusal> refusals;
    Counters counters;
    std::function<void(const Eeprom&)> eeprom_observer;
};

// Four registers read live state instead of the store. Polling the task register can finish a
// task: a finished EEPROM write calls the observer, which runs with the device's mutex held, and a
// host reset is flagged in delivery for the caller.
RegisterValue Device::State::read_register(uint16_t reg, Delivery& delivery) {
    switch (reg) {
        case TASK_REG: {
            ++counters.task_status_reads;
            MailboxHost::Finished finished;
            const uint8_t status = host.poll_status(faults, finished);
            if (finished == MailboxHost::Finished::eeprom_write && eeprom_observer) {
                eeprom_observer(host.eeprom);
            }
            if (finished == MailboxHost::Finished::host_reset) {
                ++counters.host_resets;
                delivery.host_reset = true;
            }
            return RegisterValue{status};
        }
        case TASK_DATA_REG:
            return host.task_data;
        case HOST_CTRL_REG:
            ++counters.host_ctrl_reads;
            return RegisterValue{host.poll_host_control()};
        case SPI_CTRL_REG:
            return flash.read_back();
        default:
            return registers[reg];
    }
}

void Device::State::write_register(uint16_t reg, const RegisterValue& value) {
    // Every write lands in the store first, so register_value shows the last value written even
    // for the routed registers.
    registers[reg] = value;
    if (reg == TASK_REG) {
        refuse(host.post(value, faults, timing));
    } else if (reg == TASK_DATA_REG) {
        host.task_data = value;
    } else if (reg == HOST_CTRL_REG) {
        ++counters.host_ctrl_writes;  // the release of a task: nothing more to do
    } else if (is_engine_register(reg)) {
        // drop_page_times is consumed only when this very write left a page unstored, so a once
        // fault covers exactly one lost page.
        const uint64_t lost_before = flash.pages_not_stored;
        refuse(flash.write_register(reg, value, faults, timing));
        if (flash.pages_not_stored != lost_before) use_once(faults.drop_page_times);
    }
}

// The write-enable command's datagram lost on the drop_write_enable faults; counts them all.
bool Device::State::drops_write_enable(const LogEntry& entry) {
    if (entry.kind != RequestKind::write || entry.reg != SPI_CMD_REG ||
        entry.value[0] != WRITE_ENABLE_COMMAND) {
        return false;
    }
    // Numbering starts at 1 and counts each write-enable command, dropped or not;
    // drop_write_enable_number drops only the one with that number.
    const uint64_t number = ++counters.write_enable_commands;
    const bool dropped =
        use_once(faults.drop_write_enable) || faults.drop_write_enable_number == number;
    if (dropped) ++counters.write_enables_dropped;
    return dropped;
}

// Builds the reply to a classified request and carries the request out; returns the reply size.
size_t Device::State::answer(std::span<const uint8_t> request, std::span<uint8_t> reply,
                             Delivery& delivery) {
    LogEntry& entry = delivery.summary;
    // handle has already counted this request, so number includes it: with silent_after at 10,
    // request 11 onward gets no reply.
    const uint64_t number = counters.requests;
    const bool on_register = entry.kind == RequestKind::read || entry.kind == RequestKind::write;
    const bool silent =
        faults.silent || (faults.silent_after && number > *faults.silent_after) ||
        (on_register && faults.silent_register && *faults.silent_register == entry.reg);
    // drops_write_enable is evaluated before silent, so a write enable sent to a silent device is
    // still counted. Either way the request is not carried out, no reply is sent, and replies is
    // not incremented.
    if (drops_write_enable(entry) || silent) return 0;

    std::array<uint8_t, MAX_REPLY_SIZE> out{};
    size_t size = 0;
    if (entry.kind == RequestKind::greeting) {
        entry.response = Response::greeting;
        out[1] = ACK_MARK;
        // The greeting reply has the acknowledgement in byte 1 and 9 bytes of text from byte 3,
        // and is sized like a write reply unless short_greeting cuts it to 8.
        std::memcpy(out.data() + 3, faults.wrong_greeting ? "connectno" : "connectok", 9);
        size = faults.short_greeting ? 8 : WRITE_REQUEST_SIZE;
    } else {
        // nak_after uses the same running number as silent_after.
        const bool nak = (faults.nak_register && *faults.nak_register == entry.reg) ||
                         (faults.nak_after && number > *faults.nak_after);
        const bool read = entry.kind == RequestKind::read;
        // A register reply has its request's size and echoes the request's first four bytes, byte
        // 1 then being overwritten with the mark.
        size = read ? READ_REQUEST_SIZE : WRITE_REQUEST_SIZE;
        std::copy_n(request.begin(), 4, out.begin());
        if (nak) {
            // A refused request is not carried out; the reply says so in byte 1.
            entry.response = Response::nak;
            out[1] = NAK_MARK;
        } else {
            entry.response = Response::ack;
            out[1] = ACK_MARK;
            if (read) {
                entry.value = read_register(entry.reg, delivery);
            } else {
                write_register(entry.reg, entry.value);
            }
            // On a NAK nothing is copied here, so from byte 4 the reply keeps the zeros from out's
            // initialisation.
            std::copy(entry.value.begin(), entry.value.end(), out.begin() + 4);
        }
        if (faults.no_echo) {
            // Byte 1, the mark, is kept; a read's value also stays, and only a write's echoed
            // value is zeroed.
            out[0] = out[2] = out[3] = 0;
            if (!read) std::fill_n(out.begin() + 4, 8, 0);
        }
        const bool delayed = (faults.delay_register && *faults.delay_register == entry.reg) ||
                             (faults.delay_request && *faults.delay_request == number);
        // Only the requested delay is recorded here; delivery carries it to whoever sends the
        // reply.
        if (delayed) delivery.delay_ms = faults.delay_ms;
    }

    if (use_once(faults.long_reply)) {
        // Padding runs from the current size to the end of out, and it applies to greetings as
        // well.
        std::fill(out.begin() + size, out.end(), LONG_REPLY_FILLER);
        size = LONG_REPLY_SIZE;
    }
    // Truncation comes after padding, so it can also shorten a long reply; 0 leaves the size
    // alone.
    if (faults.truncate_reply_to > 0) size = std::min(size, faults.truncate_reply_to);
    delivery.duplicate = use_once(faults.duplicate_reply);
    delivery.extra_datagram_first = use_once(faults.extra_datagram);
    // Clamping to the caller's span means a short reply buffer is never overrun, at the cost of
    // cutting the reply.
    size = std::min(size, reply.size());
    std::copy_n(out.begin(), size, reply.begin());
    ++counters.replies;
    return size;
}

Device::Device(DeviceConfig config) : state_(std::make_unique<State>(config)) {}
Device::~Device() = default;

size_t Device::handle(std::span<const uint8_t> request, std::span<uint8_t> reply) {
    Delivery delivery;
    return handle(request, reply, Endpoint{}, delivery);
}

size_t Device::handle(std::span<const uint8_t> request, std::span<uint8_t> reply,
                      const Endpoint& arrived_at, Delivery& delivery) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // Delivery is reset on each call, so no delay, duplicate or reset flag carries over from the
    // previous request.
    delivery = Delivery{};
    delivery.summary.arrived_at = arrived_at;
    // The count comes before classification, so malformed datagrams count as requests too, though
    // they get no reply (size 0).
    ++s.counters.requests;
    classify(request, delivery.summary);
    delivery.flood_per_second = s.faults.flood_per_second;

    size_t size = 0;
    if (delivery.summary.kind == RequestKind::malformed) {
        s.refuse(Refusal{RefusalKind::malformed_request, 0, delivery.summary.value,
                         "malformed request of " + std::to_string(request.size()) + " bytes"});
    } else {
        size = s.answer(request, reply, delivery);
    }
    s.record(delivery.summary);
    return size;
}

// The datagram is logged without being answered or counted; classify fills reg and value, and then
// the kind is overwritten.
void Device::note_unanswered(std::span<const uint8_t> request, const Endpoint& arrived_at) {
    std::lock_guard lock(state_->mutex);
    LogEntry entry;
    classify(request, entry);
    entry.kind = RequestKind::unanswered_stray;
    entry.arrived_at = arrived_at;
    state_->record(entry);
}

Eeprom Device::eeprom() const {
    std::lock_guard lock(state_->mutex);
    return state_->host.eeprom;
}

void Device::set_eeprom(const Eeprom& content) {
    std::lock_guard lock(state_->mutex);
    state_->host.eeprom = content;
}

void Device::write_eeprom(uint16_t offset, std::span<const uint8_t> bytes) {
    std::lock_guard lock(state_->mutex);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Offsets wrap modulo EEPROM_SIZE instead of running off the end.
        state_->host.eeprom[(offset + i) % EEPROM_SIZE] = bytes[i];
    }
}

Endpoint Device::eeprom_endpoint() const {
    std::lock_guard lock(state_->mutex);
    const Eeprom& e = state_->host.eeprom;
    Endpoint at;
    std::copy_n(e.begin() + eeprom_layout::IP, 4, at.ip.begin());
    at.port = static_cast<uint16_t>(e[eeprom_layout::PORT] << 8 | e[eeprom_layout::PORT + 1]);
    return at;
}

void Device::set_eeprom_endpoint(const Endpoint& at) {
    const uint8_t port[2] = {static_cast<uint8_t>(at.port >> 8),
                             static_cast<uint8_t>(at.port & 0xFF)};
    // The port is stored big-endian, as in default_eeprom.
    write_eeprom(eeprom_layout::IP, at.ip);
    write_eeprom(eeprom_layout::PORT, port);
}

void Device::on_eeprom_change(std::function<void(const Eeprom&)> observer) {
    std::lock_guard lock(state_->mutex);
    state_->eeprom_observer = std::move(observer);
}

void Device::read_flash(uint32_t offset, std::span<uint8_t> out) const {
    std::lock_guard lock(state_->mutex);
    for (size_t i = 0; i < out.size(); ++i) {
        // Reads wrap modulo FLASH_SIZE: 4 bytes from FLASH_SIZE - 2 give the last two bytes, then
        // the first two.
        out[i] = state_->flash.memory[(offset + i) % FLASH_SIZE];
    }
}

void Device::write_flash(uint32_t offset, std::span<const uint8_t> bytes) {
    std::lock_guard lock(state_->mutex);
    for (size_t i = 0; i < bytes.size(); ++i) {
        state_->flash.memory[(offset + i) % FLASH_SIZE] = bytes[i];
    }
}

void Device::fill_flash(uint8_t byte) {
    std::lock_guard lock(state_->mutex);
    std::fill(state_->flash.memory.begin(), state_->flash.memory.end(), byte);
}

std::vector<uint8_t> Device::flash() const {
    std::lock_guard lock(state_->mutex);
    return state_->flash.memory;
}

std::array<uint8_t, 3> Device::flash_id() const {
    std::lock_guard lock(state_->mutex);
    return state_->flash.id;
}

uint8_t Device::flash_status() const {
    std::lock_guard lock(state_->mutex);
    return state_->flash.status(state_->faults);
}

bool Device::write_enabled() const {
    return flash_status() & FLASH_STATUS_WEL;
}

RegisterValue Device::register_value(uint16_t reg) const {
    std::lock_guard lock(state_->mutex);
    // The task data lives in the host, not the store, matching set_register, which writes both.
    if (reg == TASK_DATA_REG) return state_->host.task_data;
    return state_->registers[reg];
}

void Device::set_register(uint16_t reg, const RegisterValue& value) {
    std::lock_guard lock(state_->mutex);
    state_->registers[reg] = value;
    if (reg == TASK_DATA_REG) state_->host.task_data = value;
}

void Device::set_request_log(bool on, size_t limit) {
    std::lock_guard lock(state_->mutex);
    state_->log_on = on;
    state_->log_limit = limit;
}

std::vector<LogEntry> Device::request_log() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

void Device::clear_request_log() {
    std::lock_guard lock(state_->mutex);
    state_->log.clear();
}

std::vector<Refusal> Device::refusals() const {
    std::lock_guard lock(state_->mutex);
    return state_->refusals;
}

void Device::clear_refusals() {
    std::lock_guard lock(state_->mutex);
    state_->refusals.clear();
}

void Device::record_refusal(RefusalKind kind, std::string detail) {
    std::lock_guard lock(state_->mutex);
    state_->refuse(Refusal{kind, 0, {}, std::move(detail)});
}

Counters Device::counters() const {
    std::lock_guard lock(state_->mutex);
    // The flash-side counts are kept by the flash model itself and copied in on each call.
    Counters counters = state_->counters;
    counters.flash_status_reads = state_->flash.status_reads;
    counters.chip_erases = state_->flash.chip_erases;
    counters.pages_programmed = state_->flash.pages_programmed;
    counters.pages_not_stored = state_->flash.pages_not_stored;
    return counters;
}

Faults Device::faults() const {
    std::lock_guard lock(state_->mutex);
    return state_->faults;
}

void Device::set_faults(const Faults& faults) {
    update_faults([&faults](Faults& current) { current = faults; });
}

void Device::update_faults(const std::function<void(Faults&)>& change) {
    std::lock_guard lock(state_->mutex);
    Faults& faults = state_->faults;
    // The hold values are saved before the change, so the host's hold is restarted only when a
    // value actually changes; reapplying the same Faults does not restart a hold.
    const uint32_t hold_seconds = faults.host_hold_seconds;
    const uint32_t hold_reads = faults.host_hold_reads;
    change(faults);
    if (faults.host_hold_seconds != hold_seconds) {
        state_->host.hold_for_seconds(faults.host_hold_seconds);
    }
    if (faults.host_hold_reads != hold_reads) state_->host.hold_for_reads(faults.host_hold_reads);
}

Timing Device::timing() const {
    std::lock_guard lock(state_->mutex);
    return state_->timing;
}

void Device::set_timing(const Timing& timing) {
    std::lock_guard lock(state_->mutex);
    state_->timing = timing;
}

}  // namespace devsim
