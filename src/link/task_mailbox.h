// The task mailbox: jobs that the device's own host carries out (settings memory, reset).
#pragma once

#include <cstdint>

int check_task_start();
int check_task_done();
int udp_read_from_external_ram(uint16_t code, uint32_t argument, uint8_t data[8]);
int udp_write_to_external_ram(uint16_t code, uint32_t argument, const uint8_t data[8]);
// 0 when the device's host took the reset task; its further polls only wait out the restart.
int set_reset_host();
// 1 while the device's host holds the settings memory itself; 0 when the device did not answer.
int host_controled_by();
