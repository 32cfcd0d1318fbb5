/*
 * Keeps the window's units between one and the caller's most: halved on a loss, grown by one after
 * as many confirmations as units.
 */
#include "link/window_size.h"

int WindowSize::units(int most) {
    if (units_ == 0 || units_ > most) units_ = most;
    most_ = most;
    return units_;
}

bool WindowSize::confirmed() {
    if (units_ >= most_) return false;
    if (++credit_ < units_) return false;
    credit_ = 0;
    ++units_;
    return true;
}

bool WindowSize::lost() {
    int before = units_;
    units_ = units_ > 1 ? units_ / 2 : 1;
    credit_ = 0;
    return units_ != before;
}
