// The device's numbers: register addresses, reply mark, greeting, task codes.
// Kept in one table so they can be checked against the device's documentation at a glance.
#pragma once

#include <cstdint>

// Register exchange.
constexpr uint8_t REG_READ = 0x80;   // byte 0 of a read request
constexpr uint8_t REG_WRITE = 0x00;  // byte 0 of a write request
constexpr uint8_t ACK_MARK = 0x88;   // byte 1 of a reply to an accepted request
constexpr int REG_VALUE_SIZE = 8;
constexpr int READ_REQUEST_SIZE = 22;
constexpr int WRITE_REQUEST_SIZE = 18;

// Greeting: the text is sent with its terminating NUL; the device answers "connectok" at 3..11.
constexpr char HELLO_TEXT[] = "eyokqgawbxvxqqzne";
constexpr int HELLO_SIZE = sizeof(HELLO_TEXT);  // 18
constexpr char HELLO_ANSWER[] = "connectok";
constexpr int HELLO_ANSWER_OFFSET = 3;
constexpr int HELLO_ANSWER_LENGTH = sizeof(HELLO_ANSWER) - 1;  // 9

// Task mailbox.
constexpr uint16_t TASK_REG = 0x4000;       // write: task command; read: byte 0 = task status
constexpr uint16_t TASK_DATA_REG = 0x4008;  // the task's 8 data bytes
// Read, in turn, to probe the order of a window's replies: no window request reads them, and
// reading them changes nothing (the settings work does the same). In turn, so that a late copy
// of one probe's reply is not taken for the next one's.
constexpr uint16_t PROBE_REGISTERS[2] = {TASK_REG, TASK_DATA_REG};
constexpr uint16_t HOST_CTRL_REG = 0x4010;  // byte 0 = 1 while the host holds the settings memory
constexpr uint8_t TASK_READ = 0x80;
constexpr uint8_t TASK_WRITE = 0x00;
constexpr uint8_t TASK_STATUS_IDLE = 1;
constexpr uint16_t RESET_TASK = 0x0000;
constexpr uint16_t EEPROM_TASK = 0x0900;  // + n, n = 1..8 bytes moved

// SPI engine.
constexpr uint16_t SPI_SETUP_REG = 0x0000;
constexpr uint16_t SPI_CTRL_REG = 0x0008;       // write: control value; read: bytes read back
constexpr uint16_t SPI_CMD_REG = 0x0010;        // opcode, then address bytes high first
constexpr uint16_t SPI_PAGE_HEAD_REG = 0x0018;  // 0x02, 3 address bytes, page bytes 0-3
constexpr uint16_t SPI_PAGE_DATA_REG = 0x0020;  // 8 page bytes per write
constexpr uint16_t SPI_PAGE_TAIL_REG = 0x0028;  // page bytes 252-255; starts the program
