// The SPI engine of the device and the serial NOR flash behind it.
//
// A write of SPI_CTRL_REG runs one bus transaction with the bytes of SPI_CMD_REG; the three page
// registers gather a 256-byte page whose program starts with the tail write. The flash keeps a
// write-enable latch and a busy state counted in status reads, and refuses what a NOR chip
// refuses: commands while busy, erase or program without write enable.
#pragma once

#include <optional>
#include <vector>

#include "devsim/device.h"

namespace devsim {

class SpiFlash {
  public:
    explicit SpiFlash(std::array<uint8_t, 3> id);

    // A write to one of the engine's registers (SPI_SETUP_REG .. SPI_PAGE_TAIL_REG).
    std::optional<Refusal> write_register(uint16_t reg, const RegisterValue& value,
                                          const Faults& faults, const Timing& timing);
    // SPI_CTRL_REG when read: the bytes the flash sent back in the last transaction.
    const RegisterValue& read_back() const { return read_back_; }

    uint8_t status(const Faults& faults) const;
    bool write_enabled() const { return write_enabled_; }

    std::vector<uint8_t> memory;  // FLASH_SIZE bytes
    std::array<uint8_t, 3> id;
    uint64_t status_reads = 0;
    uint64_t chip_erases = 0;
    uint64_t pages_programmed = 0;
    uint64_t pages_not_stored = 0;  // programs lost to the drop_page fault

  private:
    std::optional<Refusal> run_transaction(const RegisterValue& control, const Faults& faults,
                                           const Timing& timing);
    uint8_t read_status(const Faults& faults);  // counts, and lets the busy time run down
    bool busy(const Faults& faults) const;
    void settle(const Faults& faults);  // ends an erase or program whose busy time is over
    void start_operation(unsigned busy_reads, bool erase, const Faults& faults);
    std::optional<Refusal> chip_erase(const Faults& faults, const Timing& timing);
    std::optional<Refusal> program_page(const RegisterValue& tail, const Faults& faults,
                                        const Timing& timing);

    RegisterValue command_{};  // SPI_CMD_REG
    RegisterValue read_back_{};
    bool write_enabled_ = false;
    bool operation_running_ = false;  // an erase or program not yet seen to end
    bool erasing_ = false;            // ... and it is an erase
    unsigned busy_reads_left_ = 0;

    // Page program in progress: head seen, data writes counted.
    bool page_open_ = false;
    bool orphan_data_refused_ = false;  // data writes without a head: refused once per run
    unsigned page_data_writes_ = 0;
    uint32_t page_address_ = 0;
    std::array<uint8_t, FLASH_PAGE_SIZE> page_{};
};

}  // namespace devsim
