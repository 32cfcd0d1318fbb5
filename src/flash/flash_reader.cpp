#include "flash/flash_reader.h"

#include <array>
#include <cstring>

#include "flash/transfer.h"
#include "link/link.h"

namespace {

// How often a word whose read is in doubt may be read to settle it. On a network that copies
// many replies, a read again may take a copy too: it then differs, and the word is read once
// more; each read is cheap next to a retry's second of waiting.
int confirming_reads() {
    return 2 * flash_transfer.tries + 2;
}

constexpr std::array<int, READ_BLOCK_WORDS> ALL_WORDS = [] {
    std::array<int, READ_BLOCK_WORDS> words{};
    for (int i = 0; i < READ_BLOCK_WORDS; ++i) words[i] = i;
    return words;
}();

}  // namespace

// Words of a block (by index) that may not hold their own bytes, named by the link; and how
// many late read replies the windows saw against how many of them named a word.
struct FlashReader::SuspectWords {
    bool named[READ_BLOCK_WORDS] = {};
    bool took_other[READ_BLOCK_WORDS] = {};  // named for a reply passed over after it
    int late = 0;
    int named_late = 0;
    bool overflowed = false;

    void add(const WindowResult& window, const int* words, int first_request) {
        const SuspectReads& reads = window.suspects;
        overflowed |= reads.count > SuspectReads::CAPACITY;
        late += window.signs.late;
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
    // Every late reply named a word, and every word named could be told.
    bool all_named() const { return late == named_late && !overflowed; }
};

int FlashReader::read_word(uint32_t address, uint8_t word[WORD_SIZE], ReplySigns* signs) {
    int result = with_tries("read", address, [&](int) {
        uint8_t address_bytes[3];
        flash_address(address, address_bytes);
        return spi_read32bit(address_bytes, word, signs);
    });
    if (result == 0) last_word_read_ = WordRead{address, word};
    return result;
}

// Reads a word until a read is not doubtful or two reads agree: a copy or stale bytes standing
// in for a lost reply would have to stand in twice, the same. A read reply passed over during a
// read shows that the read before took another's reply: the two do not agree then.
int FlashReader::read_word_agreed(uint32_t address, uint8_t word[WORD_SIZE], ReplySigns* signs) {
    uint8_t earlier[WORD_SIZE];
    for (int read = 1;; ++read) {
        ReplySigns this_read;
        int result = read_word(address, word, &this_read);
        signs->late += this_read.late;
        if (result != 0) return -1;
        if (this_read.doubtful == 0) return 0;
        if (read > 1 && this_read.passed_over == 0 && memcmp(earlier, word, WORD_SIZE) == 0) {
            return 0;
        }
        if (read >= confirming_reads()) return -1;
        memcpy(earlier, word, WORD_SIZE);
    }
}

// Reads a word; while a read reply turns up one too many during it, the word read before is
// read again (the device answers in order: that read took a late reply), and then this one.
int FlashReader::read_word_checked(uint32_t address, uint8_t word[WORD_SIZE]) {
    for (int again = 0;; ++again) {
        WordRead before = last_word_read_;
        ReplySigns signs;
        if (read_word_agreed(address, word, &signs) != 0) return -1;
        if (signs.late == 0) return 0;
        if (again == flash_transfer.tries) return -1;
        ReplySigns ignored;
        if (before.bytes != nullptr && read_word_agreed(before.address, before.bytes, &ignored)) {
            return -1;
        }
    }
}

int FlashReader::read_words_one_at_a_time(uint32_t address, uint8_t* bytes, int words) {
    for (int i = 0; i < words; ++i) {
        if (read_word_checked(address + i * WORD_SIZE, bytes + i * WORD_SIZE) != 0) return -1;
    }
    return 0;
}

// Reads the listed words of the block at `address` into out + word * WORD_SIZE, `units` of
// them in a window; the first word not confirmed is tried again, with all after it.
int FlashReader::read_words_in_window(uint32_t address, const int* words, int count, uint8_t* out,
                                      SuspectWords* suspects, int units) {
    for (int i = 0; i < count; ++i) {
        uint8_t address_bytes[3];
        flash_address(address + words[i] * WORD_SIZE, address_bytes);
        spi_read32bit_requests(address_bytes, requests_ + i * READ_WORD_REQUESTS);
    }
    int done = 0;
    Tries tries("read");
    for (;;) {
        int first = done * READ_WORD_REQUESTS;
        WindowResult window = exchange_in_flight(requests_ + first, values_ + first,
                                                 (count - done) * READ_WORD_REQUESTS,
                                                 window_size_.units(units) * READ_WORD_REQUESTS,
                                                 true, tries.window_try(READ_WORD_REQUESTS));
        suspects->add(window, words, first);
        int confirmed = window.answered / READ_WORD_REQUESTS;
        for (int i = done; i < done + confirmed; ++i) {
            uint8_t* word = out + words[i] * WORD_SIZE;
            memcpy(word, values_[i * READ_WORD_REQUESTS + 2], WORD_SIZE);
            last_word_read_ = WordRead{address + words[i] * WORD_SIZE, word};
        }
        if (confirmed > 0) tries.progressed();
        window_size_.confirmed(confirmed);
        done += confirmed;
        if (done < count) window_size_.lost(window.later_lost > 0);
        if (done == count) return 0;
        if (!tries.again(address + words[done] * WORD_SIZE, window.error, window.loss)) {
            return -1;
        }
    }
}

// Reads the suspect words of a block again, in a window, until each read agrees with the one
// before it; a word that reads differently takes the new bytes and is read once more. A read
// again that took another reply (its own was passed over after it) tells nothing: the copies
// of one word's replies can stand in for another word's reads twice in a row.
int FlashReader::confirm_suspects(uint32_t address, uint8_t* bytes, SuspectWords* suspects,
                                  int units) {
    int words[READ_BLOCK_WORDS];
    for (int round = 0;; ++round) {
        int count = suspects->list(words);
        if (count == 0) return 0;
        if (round + 1 >= confirming_reads()) return -1;
        SuspectWords reread;
        if (read_words_in_window(address, words, count, again_, &reread, units) != 0) return -1;
        int last = words[count - 1] * WORD_SIZE;
        last_word_read_ = WordRead{address + last, bytes + last};
        suspects->late += reread.late;
        suspects->named_late += reread.named_late;
        suspects->overflowed |= reread.overflowed;
        for (int i = 0; i < count; ++i) {
            if (reread.took_other[words[i]]) continue;
            int offset = words[i] * WORD_SIZE;
            bool agreed = memcmp(again_ + offset, bytes + offset, WORD_SIZE) == 0;
            if (!agreed) memcpy(bytes + offset, again_ + offset, WORD_SIZE);
            suspects->named[words[i]] = !agreed;
        }
    }
}

// In a window the reads that took a late reply or a doubtful value are named and read again
// until two reads agree. A late reply that cannot be named (it came before the window's first
// read was taken, or a read taken later showed it to be one too many) may have stood in for any
// word read before it: the words of the block before (or the word before, read one at a time)
// and of this block are all read again until two reads agree.
int FlashReader::read_block(uint32_t address, uint8_t* bytes, uint32_t size) {
    int words = static_cast<int>(size / WORD_SIZE);
    int units = units_per_window();
    BlockRead block_before = last_block_in_windows_;
    last_block_in_windows_ = {};
    if (units <= 1) return read_words_one_at_a_time(address, bytes, words);
    WordRead before = last_word_read_;
    SuspectWords suspects;
    if (read_words_in_window(address, ALL_WORDS.data(), words, bytes, &suspects, units) != 0 ||
        confirm_suspects(address, bytes, &suspects, units) != 0) {
        return -1;
    }
    BlockRead block{address, bytes, words};
    if (!suspects.all_named() &&
        (read_again_what_came_before(before, block_before) != 0 || confirm_all(block) != 0)) {
        return -1;
    }
    last_block_in_windows_ = block;
    return 0;
}

int FlashReader::confirm_all(const BlockRead& block) {
    SuspectWords all;
    std::fill(all.named, all.named + block.words, true);
    return confirm_suspects(block.address, block.bytes, &all, units_per_window());
}

int FlashReader::read_again_what_came_before(const WordRead& word, const BlockRead& block) {
    if (block.bytes != nullptr) return confirm_all(block);
    if (word.bytes != nullptr) return read_word_checked(word.address, word.bytes);
    return 0;
}

int FlashReader::settle_last_read() {
    for (int again = 0; last_word_read_.bytes != nullptr && settle_late_replies() != 0; ++again) {
        if (again == flash_transfer.tries) return -1;
        ReplySigns ignored;
        int result =
            last_block_in_windows_.bytes != nullptr
                ? confirm_all(last_block_in_windows_)
                : read_word_agreed(last_word_read_.address, last_word_read_.bytes, &ignored);
        if (result != 0) return -1;
    }
    return 0;
}
