// The units a window of reads keeps in flight, as TCP's congestion window: halved on a loss (not
// below one), one more for each window's worth of units confirmed, never above the run's
// --pipeline. A window larger than a bottleneck on the way holds then shrinks below it instead
// of losing datagrams every time.
#pragma once

class WindowSize {
  public:
    // The units in flight now, at most `most`.
    int units(int most);
    // A unit confirmed; true when the window grew.
    bool confirmed();
    // A loss; true when the window shrank.
    bool lost();
    int most() const { return most_; }

  private:
    int units_ = 0;
    int most_ = 0;
    int credit_ = 0;
};
