#include "flash/firmware.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "flash/dump_file.h"
#include "flash/progress.h"
#include "flash/spi_engine.h"
#include "flash/work_guards.h"
#include "link/console.h"
#include "link/end_run.h"
#include "link/interrupt.h"
#include "link/pause.h"
#include "link/udp_link.h"

const char* R_FILE_NAME = nullptr;
const char* W_FILE_NAME = nullptr;
const char* V_FILE_NAME = nullptr;

namespace {

// The erase takes 13 s to 1 minute or more on larger parts: check up to 21 times, 3 s apart.
constexpr int ERASE_WAITS = 20;
constexpr unsigned ERASE_WAIT_SECONDS = 3;

// The flash is read in blocks: the unit of a window of requests in flight, of a progress
// update, and of a read again when a late read reply may have been taken for a word.
constexpr uint32_t READ_BLOCK_SIZE = 1024;
constexpr int READ_BLOCK_WORDS = READ_BLOCK_SIZE / 4;
constexpr int WORD_SIZE = 4;

int flash_tries = DEFAULT_FLASH_TRIES;
int units_in_flight = 0;

void flash_address(uint32_t address, uint8_t bytes[3]) {
    bytes[0] = static_cast<uint8_t>(address >> 16);
    bytes[1] = static_cast<uint8_t>(address >> 8);
    bytes[2] = static_cast<uint8_t>(address);
}

// Requests in flight need the echo to tell the replies apart; a device without it is served
// one request at a time, exact and only slower.
bool in_flight() {
    static bool noted = false;
    if (units_in_flight <= 1) return false;
    if (device_echoes()) return true;
    if (device_echo_known() && !noted) {
        console_note("the device does not echo its requests: one request at a time");
        noted = true;
    }
    return false;
}

// --- Tries --------------------------------------------------------------------------------

void note_retry(const char* what, uint32_t address, int error, int next_attempt) {
    console_note("%s at 0x%06x failed (%s); attempt %d of %d", what, address, strerror(error),
                 next_attempt, flash_tries);
}

// Runs a unit of flash work that is safe to do twice until it succeeds or the tries are used
// up. The unit gets the attempt's number and returns 0, -1 when one of its register exchanges
// failed (then it is tried again), or a result of its own, which is handed back as it is.
template <class Unit>
int with_tries(const char* what, uint32_t address, Unit unit) {
    for (int attempt = 1;; ++attempt) {
        int result = unit(attempt);
        if (result != -1 || attempt >= flash_tries || run_interrupted()) return result;
        note_retry(what, address, errno, attempt + 1);
    }
}

// --- Reading ------------------------------------------------------------------------------

// The word read last, where it went: a read reply too many shows that the read just before
// took a late reply for its own (the device answers in order: its true reply comes next).
struct WordRead {
    uint32_t address = 0;
    uint8_t* bytes = nullptr;
};
WordRead last_word_read;

int read_word(uint32_t address, uint8_t word[WORD_SIZE]) {
    int result = with_tries("read", address, [&](int) {
        uint8_t address_bytes[3];
        flash_address(address, address_bytes);
        return spi_read32bit(address_bytes, word);
    });
    if (result == 0) last_word_read = WordRead{address, word};
    return result;
}

// How often a word whose read is in doubt may be read to settle it. On a network that copies
// many replies, a read again may take a copy too: it then differs, and the word is read once
// more; each read is cheap next to a retry's second of waiting.
int confirming_reads() {
    return 2 * flash_tries + 2;
}

// Reads a word until a read is not doubtful (see doubtful_read_replies) or two reads agree: a
// copy or stale bytes standing in for a lost reply would have to stand in twice, the same. A
// read reply passed over during a read shows that the read before took another's reply: the
// two do not agree then.
int read_word_agreed(uint32_t address, uint8_t word[WORD_SIZE]) {
    uint8_t earlier[WORD_SIZE];
    for (int read = 1;; ++read) {
        unsigned long doubtful = doubtful_read_replies();
        unsigned long passed_over = read_replies_passed_over();
        if (read_word(address, word) != 0) return -1;
        if (doubtful_read_replies() == doubtful) return 0;
        if (read > 1 && read_replies_passed_over() == passed_over &&
            memcmp(earlier, word, WORD_SIZE) == 0) {
            return 0;
        }
        if (read >= confirming_reads()) return -1;
        memcpy(earlier, word, WORD_SIZE);
    }
}

// Reads a word; while a read reply turns up one too many during it, the word read before is
// read again, and then this one.
int read_word_checked(uint32_t address, uint8_t word[WORD_SIZE]) {
    for (int again = 0;; ++again) {
        WordRead before = last_word_read;
        unsigned long surplus = surplus_read_replies();
        if (read_word_agreed(address, word) != 0) return -1;
        if (surplus_read_replies() == surplus) return 0;
        if (again == flash_tries) return -1;
        if (before.bytes != nullptr && read_word_agreed(before.address, before.bytes) != 0) {
            return -1;
        }
    }
}

int read_words_one_at_a_time(uint32_t address, uint8_t* bytes, int words) {
    for (int i = 0; i < words; ++i) {
        if (read_word_checked(address + i * WORD_SIZE, bytes + i * WORD_SIZE) != 0) return -1;
    }
    return 0;
}

// Words of a block (by index) that may not hold their own bytes: named by the link for a late
// reply or a doubtful value.
struct SuspectWords {
    bool named[READ_BLOCK_WORDS] = {};
    bool took_other[READ_BLOCK_WORDS] = {};  // named for a reply passed over after it
    int named_late = 0;
    bool overflowed = false;

    void add(const SuspectReads& reads, const int* words, int first_request) {
        overflowed |= reads.count > SuspectReads::CAPACITY;
        named_late += reads.named_late;
        for (int i = 0; i < std::min(reads.count, SuspectReads::CAPACITY); ++i) {
            int word = words[(first_request + reads.indexes[i]) / READ_WORD_REQUESTS];
            named[word] = true;
            took_other[word] |= reads.passed_over[i];
        }
    }
    int list(int* words) const {
        int count = 0;
        for (int word = 0; word < READ_BLOCK_WORDS; ++word) {
            if (named[word]) words[count++] = word;
        }
        return count;
    }
};

constexpr std::array<int, READ_BLOCK_WORDS> ALL_WORDS = [] {
    std::array<int, READ_BLOCK_WORDS> words{};
    for (int i = 0; i < READ_BLOCK_WORDS; ++i) words[i] = i;
    return words;
}();

// Reads the listed words of the block at `address` into out + word * WORD_SIZE, with up to
// `units_in_flight` of them awaiting replies at once; the first word not confirmed is tried
// again, with all after it, as often as allowed.
int read_words_in_flight(uint32_t address, const int* words, int count, uint8_t* out,
                         SuspectWords* suspects) {
    static RegisterRequest requests[READ_BLOCK_WORDS * READ_WORD_REQUESTS];
    static uint8_t values[READ_BLOCK_WORDS * READ_WORD_REQUESTS][8];
    for (int i = 0; i < count; ++i) {
        uint8_t address_bytes[3];
        flash_address(address + words[i] * WORD_SIZE, address_bytes);
        spi_read32bit_requests(address_bytes, requests + i * READ_WORD_REQUESTS);
    }
    int done = 0;
    int attempt = 1;
    for (;;) {
        int first = done * READ_WORD_REQUESTS;
        SuspectReads window;
        int answered = exchange_in_flight(requests + first, values + first,
                                          (count - done) * READ_WORD_REQUESTS,
                                          units_in_flight * READ_WORD_REQUESTS, &window);
        int error = errno;
        suspects->add(window, words, first);
        int confirmed = answered / READ_WORD_REQUESTS;
        for (int i = done; i < done + confirmed; ++i) {
            uint8_t* word = out + words[i] * WORD_SIZE;
            memcpy(word, values[i * READ_WORD_REQUESTS + 2], WORD_SIZE);
            last_word_read = WordRead{address + words[i] * WORD_SIZE, word};
        }
        if (confirmed > 0) attempt = 1;
        done += confirmed;
        if (done == count) return 0;
        if (attempt >= flash_tries || run_interrupted()) return -1;
        note_retry("read", address + words[done] * WORD_SIZE, error, ++attempt);
    }
}

// Reads the suspect words of a block again, in flight, until each read agrees with the one
// before it; a word that reads differently takes the new bytes and is read once more. A read
// again that took another reply (its own was passed over after it) tells nothing: the copies
// of one word's replies can stand in for another word's reads twice in a row.
int confirm_suspects(uint32_t address, uint8_t* bytes, SuspectWords* suspects) {
    static uint8_t again[READ_BLOCK_SIZE];
    int words[READ_BLOCK_WORDS];
    for (int round = 0;; ++round) {
        int count = suspects->list(words);
        if (count == 0) return 0;
        if (round + 1 >= confirming_reads()) return -1;
        SuspectWords reread;
        if (read_words_in_flight(address, words, count, again, &reread) != 0) return -1;
        last_word_read =
            WordRead{address + words[count - 1] * WORD_SIZE, bytes + words[count - 1] * WORD_SIZE};
        suspects->named_late += reread.named_late;
        suspects->overflowed |= reread.overflowed;
        for (int i = 0; i < count; ++i) {
            if (reread.took_other[words[i]]) continue;
            int offset = words[i] * WORD_SIZE;
            bool agreed = memcmp(again + offset, bytes + offset, WORD_SIZE) == 0;
            if (!agreed) memcpy(bytes + offset, again + offset, WORD_SIZE);
            suspects->named[words[i]] = !agreed;
        }
    }
}

// Reads a block. In a window the reads that took a late reply or a doubtful value are named
// and read again until two reads agree; a late reply that cannot be named (the true reply came
// before the window's first read was taken) makes the word read before the window and the whole
// block be read again one at a time.
int read_block(uint32_t address, uint8_t* bytes, uint32_t size) {
    int words = static_cast<int>(size / WORD_SIZE);
    if (!in_flight()) return read_words_one_at_a_time(address, bytes, words);
    WordRead before = last_word_read;
    unsigned long surplus = surplus_read_replies();
    SuspectWords suspects;
    if (read_words_in_flight(address, ALL_WORDS.data(), words, bytes, &suspects) != 0 ||
        confirm_suspects(address, bytes, &suspects) != 0) {
        return -1;
    }
    bool all_named =
        surplus_read_replies() - surplus == static_cast<unsigned long>(suspects.named_late) &&
        !suspects.overflowed;
    if (all_named) return 0;
    if (before.bytes != nullptr && read_word_checked(before.address, before.bytes) != 0) {
        return -1;
    }
    return read_words_one_at_a_time(address, bytes, words);
}

// Reads the flash from address 0 over `size` bytes (whole words) and hands it on block by
// block to consume(address, bytes, size), which returns 0 to go on. A block is handed on only
// once the next one is read: a read there may still show a word of it to need a read again.
// After the last block, replies still on their way get a moment to turn up.
template <class Consume>
int read_flash(uint32_t size, Consume consume) {
    static uint8_t blocks[2][READ_BLOCK_SIZE];
    uint32_t block_sizes[2] = {0, 0};
    int current = 0;
    last_word_read = WordRead{};
    uint32_t end = (size + WORD_SIZE - 1) / WORD_SIZE * WORD_SIZE;
    for (uint32_t address = 0; address < end; address += READ_BLOCK_SIZE) {
        if (run_interrupted()) return -1;
        uint32_t block_size = std::min(READ_BLOCK_SIZE, end - address);
        int previous = 1 - current;
        uint32_t previous_size = block_sizes[previous];
        if (read_block(address, blocks[current], block_size) != 0) return -1;
        if (previous_size > 0 &&
            consume(address - previous_size, blocks[previous], previous_size) != 0) {
            return -1;
        }
        block_sizes[current] = block_size;
        current = previous;
        progress_update(address + block_size);
    }
    int last = 1 - current;
    if (block_sizes[last] == 0) return 0;
    for (int again = 0; last_word_read.bytes != nullptr && settle_late_replies() != 0; ++again) {
        if (again == flash_tries ||
            read_word_agreed(last_word_read.address, last_word_read.bytes) != 0) {
            return -1;
        }
    }
    return consume(end - block_sizes[last], blocks[last], block_sizes[last]);
}

[[noreturn]] void fail_dump() {
    progress_end();
    console_puts("read flash failed!");
    end_run(1);
}

// --- Erasing and programming --------------------------------------------------------------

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

uint32_t image_size(FILE* file) {
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || status.st_size < 0) return FLASH_SIZE;
    return static_cast<uint32_t>(std::min<off_t>(status.st_size, FLASH_SIZE));
}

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

// Programs one page, trying again as often as allowed: a NOR page programmed twice with the
// same bytes holds those bytes, and a chip still busy ignores the second program. In a window
// the loop's own write enable goes out with the page's first attempt; one at a time it went
// out before, and when it failed the first attempt counts as failed.
int program_page(uint32_t address, const uint8_t page[PAGE_SIZE], int loop_write_enable) {
    uint8_t address_bytes[3];
    flash_address(address, address_bytes);
    int result = with_tries("page program", address, [&](int attempt) {
        if (attempt == 1 && loop_write_enable != 0) return -1;
        int in_flight_now = in_flight() ? units_in_flight : 1;
        bool write_enable_first = attempt == 1 && in_flight_now > 1;
        int page_result =
            spi_Write1page_in_flight(address_bytes, page, in_flight_now, write_enable_first);
        if (page_result == PAGE_NOT_SENT) return -1;
        return page_result == PAGE_STAYED_BUSY ? 1 : 0;  // a busy chip: no exchange failed
    });
    if (result == -1) return PAGE_NOT_SENT;
    return result == 1 ? PAGE_STAYED_BUSY : PAGE_PROGRAMMED;
}

// Programs the image page by page; true when every page was programmed.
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
        int loop_write_enable = in_flight() ? 0 : spi_WriteEnable();
        int loop_write_enable_error = errno;
        // Bytes past a short last chunk stay erased.
        memset(page, 0xFF, sizeof page);
        size_t size = fread(page, 1, sizeof page, file);
        if (ferror(file)) {
            progress_end();
            console_puts("file read error!");
            fclose(file);
            end_run(1);
        }
        if (size == 0) {
            if (in_flight()) spi_WriteEnable();
            console_puts("file read over!!");
            break;
        }
        console_printf("\33[1Aread %u * %d byte from %s\n", ++pages, static_cast<int>(size),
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

// --- Verifying ----------------------------------------------------------------------------

struct Comparison {
    FILE* file;
    uint32_t size;
    uint32_t differing;
    uint32_t first_difference;
    bool file_failed;
};

int compare_block(Comparison* comparison, uint32_t address, const uint8_t* flash, uint32_t size) {
    uint8_t expected[READ_BLOCK_SIZE];
    uint32_t count = std::min(size, comparison->size - address);
    if (fread(expected, 1, count, comparison->file) != count) {
        comparison->file_failed = true;
        return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (expected[i] == flash[i]) continue;
        if (comparison->differing++ == 0) comparison->first_difference = address + i;
    }
    return 0;
}

}  // namespace

void set_flash_tries(int tries) {
    flash_tries = std::clamp(tries, 1, MAX_FLASH_TRIES);
}

void set_flash_pipeline(int units) {
    units_in_flight = std::clamp(units, 0, MAX_FLASH_PIPELINE);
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
    fflush(stdout);
    progress_begin("reading flash", FLASH_SIZE);
    int result = read_flash(FLASH_SIZE, [&dump](uint32_t, const uint8_t* bytes, uint32_t size) {
        return dump.write(bytes, size);
    });
    if (result != 0 || dump.commit() != 0) {
        dump.discard();
        if (run_interrupted()) stop_interrupted_dump(dump, R_FILE_NAME, FLASH_SIZE);
        fail_dump();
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
    if (run_interrupted()) stop_interrupted_before_erase();
    erase_flash();
    bool all_programmed = program_image(file);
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
            compared = std::min(address + size, comparison.size);
            return compare_block(&comparison, address, bytes, size);
        });
    progress_end();
    fclose(file);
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
