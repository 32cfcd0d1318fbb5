#include "mailbox_host.h"

#include <cstdio>

namespace devsim {

namespace {

std::string describe_command(const RegisterValue& c) {
    char text[64];
    std::snprintf(text, sizeof text, "task command %02x %02x %02x %02x %02x %02x %02x %02x", c[0],
                  c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
    return text;
}

bool is_eeprom_code(uint16_t code) {
    return code > EEPROM_TASK && code <= EEPROM_TASK + 8;
}

}  // namespace

MailboxHost::MailboxHost() = default;

std::optional<Refusal> MailboxHost::post(const RegisterValue& command, const Faults& faults,
                                         const Timing& timing) {
    if (pending_) {
        return Refusal{RefusalKind::task_while_busy, TASK_REG, command,
                       describe_command(command) + " while a task is under way"};
    }
    Task task;
    task.read = command[0] == TASK_READ;
    task.code = static_cast<uint16_t>(command[1] << 8 | command[2]);
    task.argument =
        static_cast<uint32_t>(command[4]) << 24 | command[5] << 16 | command[6] << 8 | command[7];
    const bool direction_known = command[0] == TASK_READ || command[0] == TASK_WRITE;
    const bool code_known = (task.code == RESET_TASK && !task.read) || is_eeprom_code(task.code);
    task.known = direction_known && code_known && command[3] == 0;

    std::optional<Refusal> refusal;
    if (!task.known) {
        refusal = Refusal{RefusalKind::unknown_task, TASK_REG, command,
                          describe_command(command) + " is no task the host knows"};
    }
    // The host never looks at its mailbox: the status stays idle and the task is lost.
    if (faults.task_never_starts) return refusal;
    pending_ = task;
    busy_polls_left_ = timing.task_busy_polls;
    return refusal;
}

uint8_t MailboxHost::poll_status(const Faults& faults, Finished& finished) {
    finished = Finished::nothing;
    if (!pending_) return TASK_STATUS_IDLE;
    // A stuck host still lets its normal working time run down, so clearing the fault lets the
    // task finish at the next poll.
    if (busy_polls_left_ > 0 || faults.task_never_finishes) {
        if (busy_polls_left_ > 0) --busy_polls_left_;
        return TASK_STATUS_BUSY;
    }
    finished = carry_out(*pending_);
    pending_.reset();
    return TASK_STATUS_IDLE;
}

MailboxHost::Finished MailboxHost::carry_out(const Task& task) {
    if (!task.known) return Finished::nothing;
    if (task.code == RESET_TASK) return Finished::host_reset;

    // A 24Cxx of 256 bytes only sees the low address bits: offsets wrap.
    const unsigned count = task.code - EEPROM_TASK;
    const unsigned offset = task.argument % EEPROM_SIZE;
    if (task.read) {
        // Only the n bytes read belong to the task; the host clears the rest of the register.
        task_data.fill(0);
        for (unsigned i = 0; i < count; ++i) task_data[i] = eeprom[(offset + i) % EEPROM_SIZE];
        return Finished::eeprom_read;
    }
    for (unsigned i = 0; i < count; ++i) eeprom[(offset + i) % EEPROM_SIZE] = task_data[i];
    return Finished::eeprom_write;
}

uint8_t MailboxHost::poll_host_control() {
    bool held = false;
    if (hold_reads_left_ > 0) {
        --hold_reads_left_;
        held = true;
    }
    if (std::chrono::steady_clock::now() < hold_until_) held = true;
    return held ? 1 : 0;
}

void MailboxHost::hold_for_seconds(uint32_t seconds) {
    hold_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

void MailboxHost::hold_for_reads(uint32_t reads) {
    hold_reads_left_ = reads;
}

}  // namespace devsim
