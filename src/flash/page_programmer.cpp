#include "flash/page_programmer.h"

#include <cerrno>
#include <cstring>

#include "flash/firmware.h"
#include "flash/image_file.h"
#include "flash/progress.h"
#include "flash/spi_engine.h"
#include "flash/transfer.h"
#include "flash/work_guards.h"
#include "link/console.h"
#include "link/end_run.h"
#include "link/interrupt.h"
#include "link/pause.h"

namespace {

// The erase takes 13 s to 1 minute or more on larger parts: check up to 21 times, 3 s apart.
constexpr int ERASE_WAITS = 20;
constexpr unsigned ERASE_WAIT_SECONDS = 3;

void wait_for_erase() {
    bool ready = spi_ChipEraseStatus();
    int waits = 0;
    while (!ready && waits < ERASE_WAITS) {
        if (run_interrupted()) stop_interrupted_erase();
        pause_seconds(ERASE_WAIT_SECONDS);
        ++waits;
        ready = spi_ChipEraseStatus();
    }
    if (waits == ERASE_WAITS) {
        progress_end();
        end_run(1);
    }
}

// Programs one page, trying again as often as allowed: a NOR page programmed twice with the
// same bytes holds those bytes, and a chip still busy ignores the second program. The units of
// a page's window are its register requests. In a window the loop's own write enable goes out
// with the page's first attempt; one at a time it went out before, and when it failed the
// first attempt counts as failed.
int program_page(uint32_t address, const uint8_t page[PAGE_SIZE], int loop_write_enable) {
    uint8_t address_bytes[3];
    flash_address(address, address_bytes);
    int result = with_tries("page program", address, [&](int attempt) {
        if (attempt == 1 && loop_write_enable != 0) return -1;
        int units = units_per_window();
        bool write_enable_first = attempt == 1 && units > 1;
        int page_result = spi_Write1page_in_flight(address_bytes, page, units, write_enable_first);
        if (page_result == PAGE_NOT_SENT) return -1;
        return page_result == PAGE_STAYED_BUSY ? 1 : 0;  // a busy chip: no exchange failed
    });
    if (result == -1) return PAGE_NOT_SENT;
    return result == 1 ? PAGE_STAYED_BUSY : PAGE_PROGRAMMED;
}

[[noreturn]] void fail_file_read(FILE* file) {
    progress_end();
    console_puts("file read error!");
    fclose(file);
    end_run(1);
}

}  // namespace

void erase_flash() {
    progress_note("erasing the whole flash, this takes 13 s or more ...");
    // A chip already erasing ignores a second erase command: safe to send again.
    int result = with_tries("erase command", 0, [](int) { return spi_ChipEraseCommand(); });
    int error = errno;
    pause_seconds(CHIP_ERASE_PAUSE_SECONDS);
    if (run_interrupted()) stop_interrupted_erase();
    if (result != 0) {
        progress_end();
        console_printf("erase failed (%s)", strerror(error));
        end_run(1);
    }
    wait_for_erase();
    progress_end();
}

bool program_image(FILE* file) {
    bool all_programmed = true;
    uint8_t page[PAGE_SIZE];
    unsigned pages = 0;
    progress_begin("programming", image_size(file));
    for (uint32_t address = 0; address < FLASH_SIZE; address += PAGE_SIZE) {
        if (run_interrupted() && address < image_size(file)) {
            stop_interrupted_programming(address, image_size(file));
        }
        // In a window the loop's write enable goes out with its page, in the same order.
        bool in_windows = units_per_window() > 1;
        int loop_write_enable = in_windows ? 0 : spi_WriteEnable();
        int loop_write_enable_error = errno;
        // Bytes past a short last chunk stay erased.
        memset(page, 0xFF, sizeof page);
        size_t size = fread(page, 1, sizeof page, file);
        if (ferror(file)) fail_file_read(file);
        if (size == 0) {
            if (units_per_window() > 1) spi_WriteEnable();
            console_puts("file read over!!");
            break;
        }
        console_rewrite_line("read %u * %d byte from %s\n", ++pages, static_cast<int>(size),
                             W_FILE_NAME);
        errno = loop_write_enable_error;
        int result = program_page(address, page, loop_write_enable);
        if (result != PAGE_PROGRAMMED) all_programmed = false;
        if (result == PAGE_NOT_SENT) break;
        progress_update(address + static_cast<uint32_t>(size));
    }
    progress_end();
    return all_programmed;
}
