#include "link/task_mailbox.h"

#include <cstdio>
#include <cstring>

#include "link/console.h"
#include "link/device_map.h"
#include "link/link.h"
#include "link/pause.h"

namespace {

// The host takes a task up within a few milliseconds.
constexpr int START_POLLS = 20;
constexpr unsigned START_POLL_PAUSE_US = 1000;
// An EEPROM write can take the host a few seconds: 200 polls 30 ms apart.
constexpr int DONE_POLLS = 200;
constexpr unsigned DONE_POLL_PAUSE_US = 30000;

void build_task_command(uint8_t direction, uint16_t code, uint32_t argument, uint8_t command[8]) {
    command[0] = direction;
    command[1] = static_cast<uint8_t>(code >> 8);
    command[2] = static_cast<uint8_t>(code);
    command[3] = 0;
    command[4] = static_cast<uint8_t>(argument >> 24);
    command[5] = static_cast<uint8_t>(argument >> 16);
    command[6] = static_cast<uint8_t>(argument >> 8);
    command[7] = static_cast<uint8_t>(argument);
}

// Reads the task status into `status`. A read that got no reply leaves the value given
// as `unanswered`, so a silent device never passes for one that started or finished a task;
// a refused read is decided on the bytes of its reply.
void poll_task_status(uint8_t status[8], uint8_t unanswered) {
    memset(status, 0, 8);
    status[0] = unanswered;
    rdReg64(TASK_REG, status);
}

}  // namespace

int check_task_start() {
    uint8_t status[8];
    int polls = 0;
    do {
        poll_task_status(status, TASK_STATUS_IDLE);
        if (status[0] == TASK_STATUS_IDLE) pause_microseconds(START_POLL_PAUSE_US);
        ++polls;
    } while (status[0] == TASK_STATUS_IDLE && polls < START_POLLS);
    wrReg64(HOST_CTRL_REG, status);
    return polls == START_POLLS ? -1 : 0;
}

int check_task_done() {
    uint8_t status[8];
    int polls = 0;
    do {
        poll_task_status(status, TASK_STATUS_IDLE + 1);
        if (status[0] != TASK_STATUS_IDLE) pause_microseconds(DONE_POLL_PAUSE_US);
        ++polls;
    } while (status[0] != TASK_STATUS_IDLE && polls < DONE_POLLS);
    if (polls == DONE_POLLS) {
        console_printf("check_task_done : time out, host busy ! ");
        return -1;
    }
    return 0;
}

int udp_read_from_external_ram(uint16_t code, uint32_t argument, uint8_t data[8]) {
    uint8_t command[8];
    build_task_command(TASK_READ, code, argument, command);
    if (wrReg64(TASK_REG, command) != 0) return -1;
    if (check_task_start() != 0) return -1;
    if (check_task_done() != 0) return -1;
    if (rdReg64(TASK_DATA_REG, data) != 0) return -1;
    if (wrReg64(HOST_CTRL_REG, command) != 0) return -1;
    return 0;
}

int udp_write_to_external_ram(uint16_t code, uint32_t argument, const uint8_t data[8]) {
    if (wrReg64(TASK_DATA_REG, data) != 0) return -1;
    uint8_t command[8];
    build_task_command(TASK_WRITE, code, argument, command);
    if (wrReg64(TASK_REG, command) != 0) return -1;
    if (check_task_start() != 0) return -1;
    if (check_task_done() != 0) return -1;
    if (wrReg64(HOST_CTRL_REG, command) != 0) return -1;
    return 0;
}

// The host restarts with the settings just written; the extra start and completion polls
// wait out the restart, and the zero write releases the mailbox.
int set_reset_host() {
    static constexpr uint8_t no_data[8] = {};
    int result = udp_write_to_external_ram(RESET_TASK, 0, no_data);
    check_task_start();
    check_task_done();
    wrReg64(HOST_CTRL_REG, no_data);
    return result;
}

int host_controled_by() {
    uint8_t value[8] = {};
    rdReg64(HOST_CTRL_REG, value);
    return value[0];
}
