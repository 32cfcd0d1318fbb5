#include "flash/spi_engine.h"

#include <cstdio>
#include <cstring>

#include "link/device_map.h"
#include "link/pause.h"
#include "link/udp_link.h"

namespace {

// Serial NOR opcodes.
constexpr uint8_t OP_RELEASE_POWER_DOWN = 0xAB;
constexpr uint8_t OP_READ_ID = 0x9F;
constexpr uint8_t OP_READ_DATA = 0x03;
constexpr uint8_t OP_WRITE_ENABLE = 0x06;
constexpr uint8_t OP_WRITE_DISABLE = 0x04;
constexpr uint8_t OP_CHIP_ERASE = 0xC7;
constexpr uint8_t OP_READ_STATUS = 0x05;
constexpr uint8_t OP_PAGE_PROGRAM = 0x02;

constexpr uint8_t STATUS_BUSY = 0x01;
constexpr uint8_t SETUP_ENGINE = 0x01;

// A chip erase usually takes 10-15 s.
constexpr unsigned CHIP_ERASE_PAUSE_SECONDS = 13;
// A page programs in a few milliseconds: 250 back-to-back polls cover it.
constexpr int PAGE_STATUS_POLLS = 250;
constexpr int PAGE_DATA_WRITES = 31;

// The control value: flag bits 7-5 always, bit 4 for a read phase; then the number of
// command bytes sent (high nibble) and of bytes read back (low nibble).
void build_control(int command_size, int read_size, uint8_t control[8]) {
    memset(control, 0, 8);
    control[0] = read_size > 0 ? 0xF0 : 0xE0;
    control[1] = static_cast<uint8_t>(command_size << 4 | read_size);
}

// One bus transaction: command bytes, control value, and the bytes read back if any.
// Returns -1 when a register exchange failed. Without its command bytes the transaction is
// not started: the engine would run whatever command it was given before (an erase, say).
int spi_transaction(const uint8_t* command, int command_size, uint8_t* read_back, int read_size) {
    uint8_t command_value[8] = {};
    memcpy(command_value, command, command_size);
    if (wrReg64(SPI_CMD_REG, command_value) != 0) return -1;
    uint8_t control[8];
    build_control(command_size, read_size, control);
    int result = wrReg64(SPI_CTRL_REG, control);
    if (read_size > 0) {
        uint8_t value[8] = {};
        result |= rdReg64(SPI_CTRL_REG, value);
        memcpy(read_back, value, read_size);
    }
    return result != 0 ? -1 : 0;
}

int single_byte_command(uint8_t opcode) {
    return spi_transaction(&opcode, 1, nullptr, 0);
}

int read_status(uint8_t* status) {
    const uint8_t command[1] = {OP_READ_STATUS};
    return spi_transaction(command, 1, status, 1);
}

int send_page(const uint8_t address[3], const uint8_t page[PAGE_SIZE]) {
    const uint8_t head[8] = {OP_PAGE_PROGRAM, address[0], address[1], address[2],
                             page[0],         page[1],    page[2],    page[3]};
    int result = wrReg64(SPI_PAGE_HEAD_REG, head);
    for (int k = 0; k < PAGE_DATA_WRITES && result == 0; ++k) {
        result = wrReg64(SPI_PAGE_DATA_REG, page + 4 + 8 * k);
    }
    // Bytes 4-7 of the tail are not page data; they repeat the last data write.
    const uint8_t tail[8] = {page[252], page[253], page[254], page[255],
                             page[248], page[249], page[250], page[251]};
    if (result == 0) result = wrReg64(SPI_PAGE_TAIL_REG, tail);
    return result;
}

}  // namespace

int spi_GetFlashID(uint8_t id[3]) {
    const uint8_t setup[8] = {SETUP_ENGINE};
    int result = wrReg64(SPI_SETUP_REG, setup);
    result |= single_byte_command(OP_RELEASE_POWER_DOWN);
    const uint8_t command[1] = {OP_READ_ID};
    result |= spi_transaction(command, 1, id, 3);
    return result;
}

int spi_read32bit(const uint8_t address[3], uint8_t word[4]) {
    const uint8_t command[4] = {OP_READ_DATA, address[0], address[1], address[2]};
    return spi_transaction(command, 4, word, 4);
}

void spi_WriteEnable() {
    single_byte_command(OP_WRITE_ENABLE);
}

void spi_WriteDisable() {
    single_byte_command(OP_WRITE_DISABLE);
}

int spi_ChipErase() {
    spi_WriteEnable();
    int result = single_byte_command(OP_CHIP_ERASE);
    pause_seconds(CHIP_ERASE_PAUSE_SECONDS);
    return result;
}

uint8_t spi_ReadChipStatus_S7_S0() {
    uint8_t status = 0;
    if (read_status(&status) != 0) return 0xFF;
    return status;
}

bool spi_ChipEraseStatus() {
    uint8_t status = spi_ReadChipStatus_S7_S0();
    if ((status & STATUS_BUSY) == 0) return true;
    printf("read status register0  %x\n", status);
    pause_seconds(1);
    return false;
}

// Programming is not checked chip-side beyond the busy bit; a page whose registers did not
// all reach the device is reported at once, without polling a device that is not there.
int spi_Write1page(const uint8_t address[3], const uint8_t page[PAGE_SIZE]) {
    spi_WriteEnable();
    if (send_page(address, page) != 0) return PAGE_NOT_SENT;
    uint8_t status = STATUS_BUSY;
    for (int polls = 1; polls <= PAGE_STATUS_POLLS; ++polls) {
        if (read_status(&status) != 0) return PAGE_NOT_SENT;
        if ((status & STATUS_BUSY) == 0 && polls < PAGE_STATUS_POLLS) return PAGE_PROGRAMMED;
    }
    printf("write 16 bit---------------------------------------------register");
    return PAGE_STAYED_BUSY;
}
