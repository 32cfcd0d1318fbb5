#include "flash/firmware.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "flash/progress.h"
#include "flash/spi_engine.h"
#include "link/end_run.h"
#include "link/pause.h"

const char* R_FILE_NAME = nullptr;
const char* W_FILE_NAME = nullptr;

namespace {

// The erase takes 13 s to 1 minute or more on larger parts: check up to 21 times, 3 s apart.
constexpr int ERASE_WAITS = 20;
constexpr unsigned ERASE_WAIT_SECONDS = 3;
constexpr uint32_t PROGRESS_STEP = 0x10000;

void flash_address(uint32_t address, uint8_t bytes[3]) {
    bytes[0] = static_cast<uint8_t>(address >> 16);
    bytes[1] = static_cast<uint8_t>(address >> 8);
    bytes[2] = static_cast<uint8_t>(address);
}

[[noreturn]] void fail_dump(FILE* file) {
    progress_end();
    puts("read flash failed!");
    fclose(file);
    end_run(1);
}

// A directory opens for reading but yields no bytes: refuse it before anything is erased.
FILE* open_image(const char* path) {
    FILE* file = fopen(path, "rb");
    struct stat status;
    if (file != nullptr && (fstat(fileno(file), &status) != 0 || S_ISDIR(status.st_mode))) {
        fclose(file);
        return nullptr;
    }
    return file;
}

void wait_for_erase() {
    bool ready = spi_ChipEraseStatus();
    int waits = 0;
    while (!ready && waits < ERASE_WAITS) {
        pause_seconds(ERASE_WAIT_SECONDS);
        ++waits;
        ready = spi_ChipEraseStatus();
    }
    if (waits == ERASE_WAITS) {
        progress_end();
        end_run(1);
    }
}

void erase_flash() {
    progress_note("erasing the whole flash, this takes 13 s or more ...");
    if (spi_ChipErase() != 0) {
        progress_end();
        printf("erase failed (%s)", strerror(errno));
        end_run(1);
    }
    wait_for_erase();
    progress_end();
}

// Programs the image page by page; true when every page was programmed.
bool program_image(FILE* file) {
    bool all_programmed = true;
    uint8_t page[PAGE_SIZE];
    unsigned pages = 0;
    progress_begin("programming", FLASH_SIZE);
    for (uint32_t address = 0; address < FLASH_SIZE; address += PAGE_SIZE) {
        spi_WriteEnable();
        // Bytes past a short last chunk stay erased.
        memset(page, 0xFF, sizeof page);
        size_t size = fread(page, 1, sizeof page, file);
        if (ferror(file)) {
            progress_end();
            puts("file read error!");
            fclose(file);
            end_run(1);
        }
        if (size == 0) {
            puts("file read over!!");
            break;
        }
        printf("\33[1Aread %u * %d byte from %s\n", ++pages, static_cast<int>(size), W_FILE_NAME);
        uint8_t address_bytes[3];
        flash_address(address, address_bytes);
        int result = spi_Write1page(address_bytes, page);
        if (result != PAGE_PROGRAMMED) all_programmed = false;
        if (result == PAGE_NOT_SENT) break;
        progress_update(address + PAGE_SIZE);
    }
    progress_end();
    return all_programmed;
}

}  // namespace

int DisplayVersion() {
    uint8_t id[8] = {};
    if (spi_GetFlashID(id) != 0) {
        puts("get version failed !!");
        return 1;
    }
    // Memory type and capacity: what tells one firmware's flash from another's.
    printf("FW Version : 0x%x%x\n", id[1], id[2]);
    return 0;
}

void Read_Flash() {
    FILE* file = fopen(R_FILE_NAME, "wb");
    if (file == nullptr) {
        puts("errno open file!!");
        end_run(1);
    }
    puts("File Open successed!");
    puts("read wait ...");
    fflush(stdout);
    progress_begin("reading flash", FLASH_SIZE);
    for (uint32_t address = 0; address < FLASH_SIZE; address += 4) {
        uint8_t address_bytes[3], word[4];
        flash_address(address, address_bytes);
        if (spi_read32bit(address_bytes, word) != 0) fail_dump(file);
        if (fwrite(word, 1, sizeof word, file) != sizeof word) fail_dump(file);
        if (address % PROGRESS_STEP == 0) progress_update(address);
    }
    if (fflush(file) != 0) fail_dump(file);
    progress_end();
    puts("read flash successed.");
    fclose(file);
}

void Write_Flash() {
    FILE* file = open_image(W_FILE_NAME);
    if (file == nullptr) {
        puts("errno open file!");
        end_run(1);
    }
    puts("File open successed!");
    fflush(stdout);
    erase_flash();
    bool all_programmed = program_image(file);
    spi_WriteDisable();
    fclose(file);
    if (!all_programmed) {
        puts("write flash failed!");
        end_run(1);
    }
    puts("write flash successed.");
}
