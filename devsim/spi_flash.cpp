/*
 * Simulates an SPI engine and the serial NOR flash behind it. Register writes enter through
 * write_register: a control write runs the command held from SPI_CMD_REG in run_transaction, and
 * the head, data and tail writes assemble a page that program_page stores. Busy time is counted in
 * status reads, not in clock time. start_operation sets the count, read_status runs it down, and
 * settle, run before each register write and status read, ends a finished erase or program and
 * drops the write-enable latch. Faults can keep an erase busy forever, lengthen one page's busy
 * time or drop one page's bytes.
 */
#include "spi_flash.h"

#include <algorithm>
#include <cstdio>

namespace devsim {

namespace {

// The common serial NOR command set, as far as this flash knows it.
enum Opcode : uint8_t {
    PAGE_PROGRAM = 0x02,
    READ_DATA = 0x03,
    WRITE_DISABLE = 0x04,
    READ_STATUS = 0x05,
    WRITE_ENABLE = 0x06,
    CHIP_ERASE_60 = 0x60,
    READ_ID = 0x9F,
    RELEASE_POWER_DOWN = 0xAB,
    CHIP_ERASE_C7 = 0xC7,
};

// Control value byte 0: bits 7-5 always set, bit 4 = the transaction has a read phase.
constexpr uint8_t CONTROL_NO_READ = 0xE0;
constexpr uint8_t CONTROL_WITH_READ = 0xF0;
// The head carries page bytes 0-3 and the tail bytes 252-255, so 4 + 31 * 8 + 4 gives the whole
// 256-byte page.
constexpr unsigned PAGE_DATA_WRITES = 31;  // 8 bytes each: page bytes 4..251

// Eight bytes at three characters each, less the last space, make 23 characters, which fits the
// 32-byte buffer with its terminator.
std::string hex_value(const RegisterValue& v) {
    char text[32];
    std::snprintf(text, sizeof text, "%02x %02x %02x %02x %02x %02x %02x %02x", v[0], v[1], v[2],
                  v[3], v[4], v[5], v[6], v[7]);
    return text;
}

Refusal refuse(RefusalKind kind, uint16_t reg, const RegisterValue& value, std::string why) {
    return Refusal{kind, reg, value, std::move(why)};
}

}  // namespace

// Memory starts with every byte 0xFF, the erased state that programming can only clear bits from.
SpiFlash::SpiFlash(std::array<uint8_t, 3> flash_id) : memory(FLASH_SIZE, 0xFF), id(flash_id) {}

bool SpiFlash::busy(const Faults& faults) const {
    // An erase under the erase_never_ready fault stays busy however many status reads come.
    return busy_reads_left_ > 0 || (erasing_ && faults.erase_never_ready);
}

uint8_t SpiFlash::status(const Faults& faults) const {
    // The latch drops when an erase or program ends, even before a status read has seen it end.
    const bool latch = write_enabled_ && !(operation_running_ && !busy(faults));
    return static_cast<uint8_t>((busy(faults) ? FLASH_STATUS_BUSY : 0) |
                                (latch ? FLASH_STATUS_WEL : 0));
}

void SpiFlash::settle(const Faults& faults) {
    // A NOR flash clears its write-enable latch when the erase or program is over.
    if (operation_running_ && !busy(faults)) {
        operation_running_ = false;
        erasing_ = false;
        write_enabled_ = false;
    }
}

uint8_t SpiFlash::read_status(const Faults& faults) {
    ++status_reads;
    settle(faults);
    const uint8_t value = status(faults);
    if (busy_reads_left_ > 0) --busy_reads_left_;
    return value;
}

std::optional<Refusal> SpiFlash::write_register(uint16_t reg, const RegisterValue& value,
                                                const Faults& faults, const Timing& timing) {
    // Settling first ends a finished erase or program, so the write below sees the latch and busy
    // state the chip would have by now.
    settle(faults);
    switch (reg) {
        case SPI_CMD_REG:
            command_ = value;
            return std::nullopt;
        case SPI_CTRL_REG:
            return run_transaction(value, faults, timing);
        case SPI_PAGE_HEAD_REG: {
            std::optional<Refusal> abandoned;
            if (page_open_) {
                // This refusal is returned only if the new head is accepted; the busy and opcode
                // refusals below replace it.
                abandoned = refuse(RefusalKind::page_sequence, reg, value,
                                   "page head while a page is open");
            }
            page_open_ = false;
            orphan_data_refused_ = false;
            if (busy(faults)) {
                return refuse(RefusalKind::flash_busy, reg, value, "page program while busy");
            }
            if (value[0] != PAGE_PROGRAM) {
                return refuse(RefusalKind::page_sequence, reg, value,
                              "page head without the page program opcode: " + hex_value(value));
            }
            page_open_ = true;
            page_data_writes_ = 0;
            // The three address bytes are taken most significant first.
            page_address_ = static_cast<uint32_t>(value[1] << 16 | value[2] << 8 | value[3]);
            std::copy(value.begin() + 4, value.end(), page_.begin());
            return abandoned;
        }
        case SPI_PAGE_DATA_REG:
            if (!page_open_) {
                if (orphan_data_refused_) return std::nullopt;  // one refusal per stray run
                orphan_data_refused_ = true;
                return refuse(RefusalKind::page_sequence, reg, value, "page data without head");
            }
            if (page_data_writes_ < PAGE_DATA_WRITES) {
                // Writes past the 31st are counted but not stored, so the tail can report how many
                // came.
                std::copy(value.begin(), value.end(), page_.begin() + 4 + 8 * page_data_writes_);
            }
            ++page_data_writes_;
            return std::nullopt;
        case SPI_PAGE_TAIL_REG:
            // Only bytes 0-3 of the tail are page data (bytes 252-255).
            std::copy(value.begin(), value.begin() + 4, page_.begin() + 252);
            return program_page(value, faults, timing);
        default:  // SPI_SETUP_REG and the engine's spare registers: accepted as they are
            return std::nullopt;
    }
}

std::optional<Refusal> SpiFlash::program_page(const RegisterValue& tail, const Faults& faults,
                                              const Timing& timing) {
    // The page closes whatever the outcome, so any refused tail needs a fresh head before the next
    // program.
    const bool was_open = page_open_;
    page_open_ = false;
    orphan_data_refused_ = false;
    if (!was_open) {
        return refuse(RefusalKind::page_sequence, SPI_PAGE_TAIL_REG, tail,
                      "page tail without head");
    }
    if (page_data_writes_ != PAGE_DATA_WRITES) {
        return refuse(
            RefusalKind::page_sequence, SPI_PAGE_TAIL_REG, tail,
            "page tail after " + std::to_string(page_data_writes_) + " data writes instead of 31");
    }
    if (busy(faults)) {
        return refuse(RefusalKind::flash_busy, SPI_PAGE_TAIL_REG, tail, "page program while busy");
    }
    if (!write_enabled_) {
        return refuse(RefusalKind::no_write_enable, SPI_PAGE_TAIL_REG, tail,
                      "page program without write enable");
    }
    // Example with 256-byte pages: an address of 0x000105 gives base 0x100. Byte 0 lands at 0x105,
    // and byte 251 wraps to 0x100 because (0x105 + 251) % 256 is 0.
    const uint32_t base = (page_address_ & ~(FLASH_PAGE_SIZE - 1)) % FLASH_SIZE;
    const auto is_this_page = [base](const std::optional<uint32_t>& address) {
        // An empty optional matches no page.
        return address && (*address & ~(FLASH_PAGE_SIZE - 1)) % FLASH_SIZE == base;
    };
    // Programming only clears bits; addresses wrap within the page, as on a NOR chip.
    if (faults.drop_page_times != Times::never && is_this_page(faults.drop_page)) {
        // A dropped page still counts as programmed and still starts its busy time; only memory is
        // left unchanged.
        ++pages_not_stored;
    } else {
        for (uint32_t i = 0; i < FLASH_PAGE_SIZE; ++i) {
            // The AND means programming never turns a 0 bit back to 1; only a chip erase does.
            memory[base + ((page_address_ + i) % FLASH_PAGE_SIZE)] &= page_[i];
        }
    }
    ++pages_programmed;
    const bool slow_page = is_this_page(faults.busy_page);
    // The busy_page fault replaces the timing's program busy reads for that one page.
    start_operation(slow_page ? faults.busy_page_reads : timing.program_busy_reads, false, faults);
    return std::nullopt;
}

void SpiFlash::start_operation(unsigned busy_reads, bool erase, const Faults& faults) {
    operation_running_ = true;
    erasing_ = erase;
    busy_reads_left_ = busy_reads;
    // Settling here makes a zero-read operation end at once, dropping the latch before the next
    // command; a never-ready erase stays running.
    settle(faults);
}

std::optional<Refusal> SpiFlash::chip_erase(const Faults& faults, const Timing& timing) {
    if (!write_enabled_) {
        return refuse(RefusalKind::no_write_enable, SPI_CTRL_REG, command_,
                      "chip erase without write enable");
    }
    // Memory is erased at once; the busy count only governs when the flash takes commands again
    // and when the latch drops.
    std::fill(memory.begin(), memory.end(), 0xFF);
    ++chip_erases;
    start_operation(timing.erase_busy_reads, true, faults);
    return std::nullopt;
}

std::optional<Refusal> SpiFlash::run_transaction(const RegisterValue& control, const Faults& faults,
                                                 const Timing& timing) {
    // The high nibble is the count of command bytes and the low nibble the count of read bytes.
    // Example: control F0 41 sends 4 command bytes and reads 1; E0 10 sends 1 byte and reads none.
    const unsigned command_bytes = control[1] >> 4;
    const unsigned read_bytes = control[1] & 0x0F;
    const bool read_phase = control[0] == CONTROL_WITH_READ;
    // Clearing first makes any refused transaction read back as zeros.
    read_back_.fill(0);
    // The read flag in byte 0 and a nonzero read count must agree, at least one command byte is
    // needed, and at most the register's 8 bytes can be read.
    if ((control[0] != CONTROL_NO_READ && !read_phase) || read_phase != (read_bytes > 0) ||
        command_bytes == 0 || read_bytes > 8) {
        return refuse(RefusalKind::bad_spi_transaction, SPI_CTRL_REG, control,
                      "control value the engine cannot run: " + hex_value(control));
    }
    const uint8_t opcode = command_[0];
    // Only status reads go through while busy, so software can poll for the end.
    if (opcode != READ_STATUS && busy(faults)) {
        return refuse(RefusalKind::flash_busy, SPI_CTRL_REG, command_,
                      "flash command while busy: " + hex_value(command_));
    }
    switch (opcode) {
        case READ_STATUS: {
            const uint8_t value = read_status(faults);
            // Each read byte carries the same status value.
            std::fill(read_back_.begin(), read_back_.begin() + read_bytes, value);
            return std::nullopt;
        }
        case READ_ID:
            // At most the three ID bytes are copied; any further read bytes stay zero from the
            // clearing above.
            std::copy_n(id.begin(), std::min<size_t>(read_bytes, id.size()), read_back_.begin());
            return std::nullopt;
        case READ_DATA: {
            if (command_bytes < 4) {
                return refuse(RefusalKind::bad_spi_transaction, SPI_CTRL_REG, control,
                              "read data without its 3 address bytes");
            }
            const uint32_t address = command_[1] << 16 | command_[2] << 8 | command_[3];
            for (unsigned i = 0; i < read_bytes; ++i) {
                // The read wraps from the last byte of the flash to address 0.
                read_back_[i] = memory[(address + i) % FLASH_SIZE];
            }
            return std::nullopt;
        }
        case WRITE_ENABLE:
            write_enabled_ = true;
            break;
        case WRITE_DISABLE:
            write_enabled_ = false;
            break;
        case RELEASE_POWER_DOWN:
            break;
        case CHIP_ERASE_C7:
        case CHIP_ERASE_60:
            // A refused erase returns before the 0xFF fill below, so its read-back stays zero.
            if (auto refusal = chip_erase(faults, timing)) return refusal;
            break;
        default:
            return refuse(RefusalKind::bad_spi_transaction, SPI_CTRL_REG, command_,
                          "opcode the flash does not know: " + hex_value(command_));
    }
    // Nothing drives the data line during the read phase of a command without output.
    std::fill(read_back_.begin(), read_back_.begin() + read_bytes, 0xFF);
    return std::nullopt;
}

}  // namespace devsim
