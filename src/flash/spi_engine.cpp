#include "flash/spi_engine.h"

#include <cerrno>
#include <cstring>

#include "link/console.h"
#include "link/device_map.h"
#include "link/link.h"
#include "link/pause.h"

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

// A page programs in a few milliseconds: 250 back-to-back polls cover it.
constexpr int PAGE_STATUS_POLLS = 250;
constexpr int PAGE_DATA_WRITES = 31;

// One bus transaction as register requests: the command bytes, then the control value (flag
// bits 7-5 always, bit 4 for a read phase; then the number of command bytes sent (high nibble)
// and of bytes read back (low nibble)), then the read-back if bytes are to be read.
int transaction_requests(const uint8_t* command, int command_size, int read_size,
                         RegisterRequest* requests) {
    uint8_t command_value[8] = {};
    memcpy(command_value, command, command_size);
    requests[0] = write_request(SPI_CMD_REG, command_value);
    const uint8_t control[8] = {static_cast<uint8_t>(read_size > 0 ? 0xF0 : 0xE0),
                                static_cast<uint8_t>(command_size << 4 | read_size)};
    requests[1] = write_request(SPI_CTRL_REG, control);
    if (read_size == 0) return 2;
    requests[2] = read_request(SPI_CTRL_REG);
    return 3;
}

// Sends the requests one at a time, stopping at the first that failed (without its command
// bytes the engine would run whatever command it was given before: an erase, say), or with up
// to `requests_in_flight` of them awaiting replies at once. A read's value goes to values[i];
// 0, or -1 with errno saying why.
int send_requests(const RegisterRequest* requests, int count, uint8_t (*values)[8],
                  int requests_in_flight, ReplySigns* signs = nullptr) {
    if (requests_in_flight > 1) {
        WindowResult window = exchange_in_flight(requests, values, count, requests_in_flight);
        errno = window.error;
        return window.answered == count ? 0 : -1;
    }
    ReplySigns unused;
    uint8_t scrap[8];
    for (int i = 0; i < count; ++i) {
        uint8_t* value = values != nullptr ? values[i] : scrap;
        if (exchange_register(requests[i], value, signs ? signs : &unused) != 0) return -1;
    }
    return 0;
}

int spi_transaction(const uint8_t* command, int command_size, uint8_t* read_back, int read_size) {
    RegisterRequest requests[3];
    int count = transaction_requests(command, command_size, read_size, requests);
    uint8_t values[3][8] = {};
    int result = send_requests(requests, count, values, 1);
    if (read_size > 0) memcpy(read_back, values[2], read_size);
    return result;
}

int single_byte_command(uint8_t opcode) {
    return spi_transaction(&opcode, 1, nullptr, 0);
}

int read_status(uint8_t* status) {
    const uint8_t command[1] = {OP_READ_STATUS};
    return spi_transaction(command, 1, status, 1);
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

int spi_read32bit(const uint8_t address[3], uint8_t word[4], ReplySigns* signs) {
    RegisterRequest requests[READ_WORD_REQUESTS];
    spi_read32bit_requests(address, requests);
    uint8_t values[READ_WORD_REQUESTS][8] = {};
    int result = send_requests(requests, READ_WORD_REQUESTS, values, 1, signs);
    memcpy(word, values[2], 4);
    return result;
}

int spi_WriteEnable() {
    return single_byte_command(OP_WRITE_ENABLE);
}

void spi_WriteDisable() {
    single_byte_command(OP_WRITE_DISABLE);
}

// A chip that did not get the write enable ignores the erase and stays ready: the erase
// would pass for done.
int spi_ChipEraseCommand() {
    if (spi_WriteEnable() != 0) return -1;
    return single_byte_command(OP_CHIP_ERASE);
}

int spi_ChipErase() {
    int result = spi_ChipEraseCommand();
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
    console_printf("read status register0  %x\n", status);
    pause_seconds(1);
    return false;
}

int spi_Write1page(const uint8_t address[3], const uint8_t page[PAGE_SIZE]) {
    return spi_Write1page_in_flight(address, page, 1, false);
}

// Programming is not checked chip-side beyond the busy bit; a page whose registers did not
// all reach the device is reported at once, without polling a device that is not there. A
// chip that did not get the write enable ignores the page and stays ready: the page would
// pass for programmed.
int spi_Write1page_in_flight(const uint8_t address[3], const uint8_t page[PAGE_SIZE],
                             int requests_in_flight, bool write_enable_first) {
    RegisterRequest requests[WRITE_ENABLE_REQUESTS + PAGE_REQUESTS];
    int count = write_enable_first ? spi_WriteEnable_requests(requests) : 0;
    count += spi_Write1page_requests(address, page, requests + count);
    if (send_requests(requests, count, nullptr, requests_in_flight) != 0) return PAGE_NOT_SENT;
    RegisterRequest poll[READ_WORD_REQUESTS];
    int poll_count = spi_ReadChipStatus_requests(poll);
    int poll_in_flight = requests_in_flight > 1 ? poll_count : 1;
    for (int polls = 1; polls <= PAGE_STATUS_POLLS; ++polls) {
        uint8_t values[READ_WORD_REQUESTS][8] = {};
        if (send_requests(poll, poll_count, values, poll_in_flight) != 0) return PAGE_NOT_SENT;
        if (!spi_status_busy(values[poll_count - 1]) && polls < PAGE_STATUS_POLLS) {
            return PAGE_PROGRAMMED;
        }
    }
    console_printf("write 16 bit---------------------------------------------register");
    return PAGE_STAYED_BUSY;
}

int spi_read32bit_requests(const uint8_t address[3], RegisterRequest requests[READ_WORD_REQUESTS]) {
    const uint8_t command[4] = {OP_READ_DATA, address[0], address[1], address[2]};
    return transaction_requests(command, 4, 4, requests);
}

int spi_WriteEnable_requests(RegisterRequest requests[WRITE_ENABLE_REQUESTS]) {
    const uint8_t command[1] = {OP_WRITE_ENABLE};
    return transaction_requests(command, 1, 0, requests);
}

int spi_ReadChipStatus_requests(RegisterRequest requests[READ_WORD_REQUESTS]) {
    const uint8_t command[1] = {OP_READ_STATUS};
    return transaction_requests(command, 1, 1, requests);
}

// Write enable, then the page: head (opcode, address, bytes 0-3), 31 writes of 8 bytes
// (bytes 4-251), and the tail (bytes 252-255, then a repeat of bytes 248-251, which are not
// page data), on which the device starts programming.
int spi_Write1page_requests(const uint8_t address[3], const uint8_t page[PAGE_SIZE],
                            RegisterRequest requests[PAGE_REQUESTS]) {
    int count = spi_WriteEnable_requests(requests);
    const uint8_t head[8] = {OP_PAGE_PROGRAM, address[0], address[1], address[2],
                             page[0],         page[1],    page[2],    page[3]};
    requests[count++] = write_request(SPI_PAGE_HEAD_REG, head);
    for (int k = 0; k < PAGE_DATA_WRITES; ++k) {
        requests[count++] = write_request(SPI_PAGE_DATA_REG, page + 4 + 8 * k);
    }
    const uint8_t tail[8] = {page[252], page[253], page[254], page[255],
                             page[248], page[249], page[250], page[251]};
    requests[count++] = write_request(SPI_PAGE_TAIL_REG, tail);
    return count;
}

bool spi_status_busy(const uint8_t read_back[8]) {
    return (read_back[0] & STATUS_BUSY) != 0;
}
