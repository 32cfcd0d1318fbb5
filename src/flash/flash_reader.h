// Reading the flash exactly through a network that may lose, delay or copy datagrams: words
// one at a time or in windows, and every word whose read the link put in doubt read again
// until two reads agree.
#pragma once

#include <algorithm>
#include <cstdint>

#include "flash/progress.h"
#include "flash/spi_engine.h"
#include "flash/transfer.h"
#include "link/interrupt.h"

// The flash is read in blocks: the unit of a window, of a progress update, and of a read
// again when a late read reply may have been taken for a word.
constexpr uint32_t READ_BLOCK_SIZE = 1024;
constexpr int WORD_SIZE = 4;
constexpr int READ_BLOCK_WORDS = READ_BLOCK_SIZE / WORD_SIZE;

class FlashReader {
  public:
    // Reads a block (whole words) at `address`.
    int read_block(uint32_t address, uint8_t* bytes, uint32_t size);
    // After the last block: lets the replies still on their way turn up, and reads the last
    // word (the last block, when it was read in windows) again while one of them shows it may
    // hold a late reply.
    int settle_last_read();

  private:
    struct WordRead {  // where the word read last went
        uint32_t address = 0;
        uint8_t* bytes = nullptr;
    };
    // The block read last in windows, where its bytes are until the next block is read: a reply
    // held back on the network may have stood in for any of its words, and the word's own reply
    // show it only during the next block.
    struct BlockRead {
        uint32_t address = 0;
        uint8_t* bytes = nullptr;
        int words = 0;
    };
    struct SuspectWords;

    int read_word(uint32_t address, uint8_t word[WORD_SIZE], ReplySigns* signs);
    int read_word_agreed(uint32_t address, uint8_t word[WORD_SIZE], ReplySigns* signs);
    int read_word_checked(uint32_t address, uint8_t word[WORD_SIZE]);
    int read_words_one_at_a_time(uint32_t address, uint8_t* bytes, int words);
    int read_words_in_window(uint32_t address, const int* words, int count, uint8_t* out,
                             SuspectWords* suspects, int units);
    int confirm_suspects(uint32_t address, uint8_t* bytes, SuspectWords* suspects, int units);

    // Reads every word of the block again, in windows, until two reads agree.
    int confirm_all(const BlockRead& block);
    int read_again_what_came_before(const WordRead& word, const BlockRead& block);

    WordRead last_word_read_;
    BlockRead last_block_in_windows_;
    WindowSize window_size_;
    RegisterRequest requests_[READ_BLOCK_WORDS * READ_WORD_REQUESTS];
    uint8_t values_[READ_BLOCK_WORDS * READ_WORD_REQUESTS][8];
    uint8_t again_[READ_BLOCK_SIZE];
};

// Reads the flash from address 0 over `size` bytes (whole words) and hands it on block by
// block to consume(address, bytes, size), which returns 0 to go on. A block is handed on only
// once the next one is read: a read there may still show a word of it to need a read again.
template <class Consume>
int read_flash(uint32_t size, Consume consume) {
    FlashReader reader;
    uint8_t blocks[2][READ_BLOCK_SIZE];
    uint32_t block_sizes[2] = {0, 0};
    int current = 0;
    uint32_t end = (size + WORD_SIZE - 1) / WORD_SIZE * WORD_SIZE;
    for (uint32_t address = 0; address < end; address += READ_BLOCK_SIZE) {
        if (run_interrupted()) return -1;
        uint32_t block_size = std::min(READ_BLOCK_SIZE, end - address);
        int previous = 1 - current;
        uint32_t previous_size = block_sizes[previous];
        if (reader.read_block(address, blocks[current], block_size) != 0) return -1;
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
    if (reader.settle_last_read() != 0) return -1;
    return consume(end - block_sizes[last], blocks[last], block_sizes[last]);
}
