// How the run's flash work goes to the device, in one place: each unit of work (a word, a
// block of words, a page, the erase command) is tried up to `tries` times in all, and up to
// `units_per_window` units await their replies at once (0 or 1: one request at a time).
// In link/ the same window counts requests: units times the requests of one unit.
#pragma once

#include <cerrno>
#include <cstdint>

#include "flash/firmware.h"
#include "link/interrupt.h"
#include "link/reply_matcher.h"

struct FlashTransfer {
    int tries = DEFAULT_FLASH_TRIES;
    int units_per_window = 0;
    bool told_no_echo = false;  // the line saying that windows need the echo is printed once
};

// The run's one set of flash switches, set once by the run (set_flash_tries,
// set_flash_pipeline): process-wide state, listed in ARCHITECTURE.md.
extern FlashTransfer flash_transfer;

// Units per window for the next piece of work: 1 while the device is not known to echo its
// requests (windows need the echo to tell the replies apart: one at a time is exact, only slower).
int units_per_window();

// Prints the retry line: what failed where, why (or how it was found lost early: `loss`), and
// which attempt comes next.
void note_retry(const char* what, uint32_t address, int error, int next_attempt,
                Verdict loss = Verdict::no_reply);

// The units a window keeps in flight, as TCP's congestion window: one more for each window's
// worth of units confirmed, never above the run's --pipeline, and a quarter less on a loss (not
// below one). A loss with later ones in the same window (a bottleneck on the way that holds
// fewer datagrams than the window drops all it cannot hold) also makes the size where it struck
// a ceiling, near which the window grows eight times slower: it then holds just under the
// bottleneck instead of losing datagrams every few windows. Grown past it, the ceiling is
// forgotten (random losses strike in bursts too).
class WindowSize {
  public:
    int units(int most);
    void confirmed(int units);
    void lost(bool with_later_ones);

  private:
    static constexpr int PROBING_SLOWER = 8;
    int units_ = 0;
    int most_ = 0;
    int credit_ = 0;
    int ceiling_ = 0;  // where a loss with later ones struck last (0: none yet)
};

// The tries of one unit. A unit of work that goes on from where it stopped (a block of words)
// calls progressed() when a part of it was done: its tries then start afresh.
class Tries {
  public:
    explicit Tries(const char* what) : what_(what) {}
    int attempt() const { return attempt_; }
    // After a failed attempt: false when the tries are used up, else prints the retry line.
    bool again(uint32_t address, int error, Verdict loss = Verdict::no_reply) {
        if (attempt_ >= flash_transfer.tries || run_interrupted()) return false;
        note_retry(what_, address, error, ++attempt_, loss);
        return true;
    }
    // A window of units of `unit_requests` requests each, its first unit on this try: a loss may
    // end it early, but not while a unit on its last try is awaited. With one try in all every
    // unit is on its last.
    WindowTry window_try(int unit_requests) const {
        WindowTry tried;
        tried.first_try = attempt_ == 1;
        if (flash_transfer.tries > 1) {
            tried.full_wait_requests = attempt_ < flash_transfer.tries ? 0 : unit_requests;
        }
        return tried;
    }
    void progressed() { attempt_ = 1; }

  private:
    const char* what_;
    int attempt_ = 1;
};

// Runs a unit of flash work that is safe to do twice until it succeeds or the tries are used
// up. The unit gets the attempt's number and returns 0, -1 when one of its register exchanges
// failed (errno says why; it is then tried again), or a result of its own, handed back as is.
template <class Unit>
int with_tries(const char* what, uint32_t address, Unit unit) {
    Tries tries(what);
    for (;;) {
        int result = unit(tries.attempt());
        if (result != -1 || !tries.again(address, errno)) return result;
    }
}
