/*
 * Carries out the dump, program and verify actions, each ending the run through end_run(1) on
 * failure. Read_Flash streams read_flash's blocks into a DumpFile, which replaces the target only
 * when commit succeeds. Write_Flash checks the image size, erases, programs the pages and then
 * disables writes. Verify_Flash reads the flash in step with the file and counts the bytes that
 * differ. An interrupt is handed to the stop_interrupted helpers before any plain failure message.
 */
#include "flash/firmware.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "flash/dump_file.h"
#include "flash/flash_reader.h"
#include "flash/image_file.h"
#include "flash/page_programmer.h"
#include "flash/progress.h"
#include "flash/spi_engine.h"
#include "flash/transfer.h"
#include "flash/work_guards.h"
#include "link/console.h"
#include "link/end_run.h"
#include "link/interrupt.h"

// These must be set before the action that uses them runs.
const char* R_FILE_NAME = nullptr;
const char* W_FILE_NAME = nullptr;
const char* V_FILE_NAME = nullptr;

namespace {

// The flash could not be read, or the dump file not written: standard error says which file
// and why in that case.
[[noreturn]] void fail_dump(const DumpFile& dump) {
    progress_end();
    if (dump.write_error() != 0) note_dump_not_written(dump, R_FILE_NAME);
    console_puts("read flash failed!");
    end_run(1);
}

// Carries the verify state across read_flash's blocks. The file is read in the same order as the
// flash. file_failed tells a failed file read apart from a failed flash read.
struct Comparison {
    FILE* file;
    uint32_t size;
    uint32_t differing;
    uint32_t first_difference;
    bool file_failed;
};

int compare_block(Comparison* comparison, uint32_t address, const uint8_t* flash, uint32_t size) {
    uint8_t expected[READ_BLOCK_SIZE];
    // Blocks cover whole words, so the last one can run past the file's end. For size 1026, end is
    // 1028 and the last block at 1024 has 4 bytes, so count = min(4, 2) = 2.
    uint32_t count = std::min(size, comparison->size - address);
    if (fread(expected, 1, count, comparison->file) != count) {
        comparison->file_failed = true;
        return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (expected[i] == flash[i]) continue;
        // The post-increment records the address only while no byte has differed yet.
        if (comparison->differing++ == 0) comparison->first_difference = address + i;
    }
    return 0;
}

}  // namespace

void set_flash_tries(int tries) {
    // Out-of-range counts are pulled in: 0 becomes 1 and 50 becomes 10.
    flash_transfer.tries = std::clamp(tries, 1, MAX_FLASH_TRIES);
}

void set_flash_pipeline(int units) {
    // Zero stays zero, meaning one request at a time.
    flash_transfer.units_per_window = std::clamp(units, 0, MAX_FLASH_PIPELINE);
}

int DisplayVersion() {
    uint8_t id[8] = {};
    if (spi_GetFlashID(id) != 0) {
        console_puts("get version failed !!");
        return 1;
    }
    // Memory type and capacity: what tells one firmware's flash from another's.
    console_printf("FW Version : 0x%x%x\n", id[1], id[2]);
    return 0;
}

void Read_Flash() {
    DumpFile dump;  // the target is replaced only by a whole dump
    if (dump.open(R_FILE_NAME) != 0) {
        console_puts("errno open file!!");
        end_run(1);
    }
    console_puts("File Open successed!");
    console_puts("read wait ...");
    // Flushed so the messages show before the long read starts.
    fflush(stdout);
    progress_begin("reading flash", FLASH_SIZE);
    int result = read_flash(FLASH_SIZE, [&dump](uint32_t, const uint8_t* bytes, uint32_t size) {
        return dump.write(bytes, size);
    });
    // Whether reading, writing or commit failed, the dump is discarded first, so the target keeps
    // what it held unless it was written in place.
    if (result != 0 || dump.commit() != 0) {
        dump.discard();
        if (run_interrupted()) stop_interrupted_dump(dump, R_FILE_NAME, FLASH_SIZE);
        fail_dump(dump);
    }
    progress_end();
    console_puts("read flash successed.");
}

void Write_Flash() {
    FILE* file = open_image(W_FILE_NAME);
    if (file == nullptr) {
        console_puts("errno open file!");
        end_run(1);
    }
    console_puts("File open successed!");
    fflush(stdout);
    if (check_image_size(file, W_FILE_NAME, FLASH_SIZE) != 0) end_run(1);
    // This is the last point where an interrupt can stop the run before the erase changes the
    // flash.
    if (run_interrupted()) stop_interrupted_before_erase();
    erase_flash();
    bool all_programmed = program_image(file);
    // Writes are disabled whether or not every page was programmed.
    spi_WriteDisable();
    fclose(file);
    if (!all_programmed) {
        console_puts("write flash failed!");
        end_run(1);
    }
    console_puts("write flash successed.");
}

void Verify_Flash() {
    FILE* file = open_image(V_FILE_NAME);
    if (file == nullptr) {
        console_note("verify: cannot read %s: %s", V_FILE_NAME, strerror(errno));
        end_run(1);
    }
    Comparison comparison = {file, image_size(file), 0, 0, false};
    progress_begin("verifying flash", comparison.size);
    uint32_t compared = 0;
    int result =
        read_flash(comparison.size, [&](uint32_t address, const uint8_t* bytes, uint32_t size) {
            // Records how far the comparison got, capped at the file's size, for the interrupt
            // report.
            compared = std::min(address + size, comparison.size);
            return compare_block(&comparison, address, bytes, size);
        });
    progress_end();
    fclose(file);
    // An interrupt is reported with its progress before any failure message.
    if (result != 0 && run_interrupted()) stop_interrupted_verify(compared, comparison.size);
    if (result != 0) {
        if (comparison.file_failed) {
            console_note("verify: reading %s failed", V_FILE_NAME);
        } else {
            console_note("verify: reading the flash failed");
        }
        end_run(1);
    }
    if (comparison.differing > 0) {
        console_note("verify: the flash differs from %s: first at 0x%06x, %u of %u bytes differ",
                     V_FILE_NAME, comparison.first_difference, comparison.differing,
                     comparison.size);
        end_run(1);
    }
    console_note("verify: the flash matches %s (%u bytes)", V_FILE_NAME, comparison.size);
}
