/*
 * Decides how many units of flash work await replies at once, and prints retry lines.
 * units_per_window gives one unit unless the device echoes, saying so once; WindowSize clamps to
 * the maximum in units, grows by earned credit in confirmed, and shrinks by a quarter in lost.
 */
#include "flash/transfer.h"

#include <cstring>

#include "link/console.h"
#include "link/link.h"

FlashTransfer flash_transfer;

int units_per_window() {
    if (flash_transfer.units_per_window <= 1) return 1;
    if (device_echoes()) return flash_transfer.units_per_window;
    if (device_echo_known() && !flash_transfer.told_no_echo) {
        console_note("the device does not echo its requests: one request at a time");
        flash_transfer.told_no_echo = true;
    }
    return 1;
}

void note_retry(const char* what, uint32_t address, int error, int next_attempt, Verdict loss) {
    const bool lost_early = loss == Verdict::lost_in_order || loss == Verdict::lost_on_timer;
    const char* why = !lost_early                      ? strerror(error)
                      : loss == Verdict::lost_in_order ? "order"
                                                       : "timer";
    console_note("%s at 0x%06x %s (%s); attempt %d of %d", what, address,
                 lost_early ? "lost" : "failed", why, next_attempt, flash_transfer.tries);
}

int WindowSize::units(int most) {
    if (units_ == 0 || units_ > most) units_ = most;
    most_ = most;
    return units_;
}

void WindowSize::confirmed(int units) {
    credit_ += units;
    int before = units_;
    for (;;) {
        bool near_ceiling = ceiling_ > 0 && units_ + 1 >= ceiling_;
        // Example: at 8 units with ceiling 9, growing to 9 costs 64 confirmed units instead of 8.
        int cost = near_ceiling ? PROBING_SLOWER * units_ : units_;
        if (credit_ < cost || units_ >= most_) break;
        credit_ -= cost;
        if (++units_ > ceiling_) ceiling_ = 0;  // past it: it was no bottleneck's
    }
    // At the maximum, leftover credit is dropped so it cannot build up.
    if (units_ == most_) credit_ = 0;
    if (units_ != before) trace_window_units(units_);
}

void WindowSize::lost(bool with_later_ones) {
    int before = units_;
    if (with_later_ones) ceiling_ = units_;
    // Example: 10 units lose 2 and become 8, while 3 units lose none (3/4 is 0).
    units_ -= units_ / 4;
    if (units_ < 1) units_ = 1;
    credit_ = 0;
    if (units_ != before) trace_window_units(units_);
}
