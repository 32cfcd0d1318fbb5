// The trace: one line on standard error per exchange, stray datagram and time-out. Writing a
// line leaves errno as it found it, so that a failure traced is still reported for its reason.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "link/register_request.h"

class WireTrace {
  public:
    void set_on(bool on) { on_ = on; }
    // Times are shown from the greeting on.
    void start_clock(int64_t now) { greeted_at_ = now; }
    // An exchange: its request, the reply's mark and value (size < 0: a time-out).
    void exchange(const RegisterRequest& request, const uint8_t* reply, ssize_t size,
                  int64_t sent_at) const;
    // A request counted lost before its second was up: from the reply order or on the timer.
    void loss(const RegisterRequest& request, bool in_order, int64_t sent_at) const;
    // A probe sent because the awaited reply is overdue and nothing came after it.
    void probe(const RegisterRequest& probe, const RegisterRequest& awaited, int64_t sent_at) const;
    // The units a window keeps in flight, when they change.
    void window_size(int units) const;
    // A datagram that no waiting request took.
    void stray(const uint8_t* datagram, ssize_t size) const;

  private:
    bool on_ = false;
    int64_t greeted_at_ = 0;
};
