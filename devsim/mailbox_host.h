// The device's host processor as seen through the task mailbox: it takes up a task command,
// works on it for a few status polls, and carries it out when its status returns to idle.
// It owns the settings EEPROM, which only tasks reach.
#pragma once

#include <chrono>
#include <optional>

#include "devsim/device.h"

namespace devsim {

class MailboxHost {
  public:
    // What a status poll finished; the Device reacts to it (observer, server address move).
    enum class Finished { nothing, eeprom_read, eeprom_write, host_reset };

    MailboxHost();

    // A write of TASK_REG. A refused command is returned; the host then stays as it was.
    std::optional<Refusal> post(const RegisterValue& command, const Faults& faults,
                                const Timing& timing);
    // A read of TASK_REG: the status byte. Carries out the task on the poll that shows idle.
    uint8_t poll_status(const Faults& faults, Finished& finished);

    // HOST_CTRL_REG byte 0: 1 while the host holds the settings memory.
    uint8_t poll_host_control();
    void hold_for_seconds(uint32_t seconds);  // from now
    void hold_for_reads(uint32_t reads);

    RegisterValue task_data{};  // TASK_DATA_REG
    Eeprom eeprom{};

  private:
    struct Task {
        bool read = false;
        uint16_t code = 0;
        uint32_t argument = 0;
        bool known = true;  // an unknown task finishes without effect
    };
    Finished carry_out(const Task& task);

    std::optional<Task> pending_;
    unsigned busy_polls_left_ = 0;
    std::chrono::steady_clock::time_point hold_until_{};
    uint32_t hold_reads_left_ = 0;
};

}  // namespace devsim
