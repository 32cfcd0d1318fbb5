/*
 * Formats trace lines for exchanges, losses, probes, window sizes and stray datagrams, each only
 * while tracing is on. Every method saves errno first and restores it last, because the clock read
 * and console write in between may change it. Times print twice: as seconds since start_clock, and
 * as microseconds since the request went out.
 */
#include "link/wire_trace.h"

#include <cerrno>
#include <cstdio>

#include "link/clock.h"
#include "link/console.h"
#include "link/device_map.h"

namespace {

// Nanosecond stamps to microseconds; callers divide by 1e6 again for the seconds column, so
// 2,500,000 ns shows as 0.0025.
double microseconds_between(int64_t from, int64_t to) {
    return static_cast<double>(to - from) / 1000.0;
}

void trace_bytes(char* text, size_t capacity, const uint8_t* bytes, int count) {
    size_t used = 0;
    // Stops once fewer than four bytes remain, the room one " %02x" entry and its terminator need,
    // so a full buffer ends on a whole byte and never on a cut one.
    for (int i = 0; i < count && used + 3 < capacity; ++i) {
        used += snprintf(text + used, capacity - used, " %02x", bytes[i]);
    }
}

}  // namespace

void WireTrace::exchange(const RegisterRequest& request, const uint8_t* reply, ssize_t size,
                         int64_t sent_at) const {
    if (!on_) return;
    int error = errno;
    int64_t now = monotonic_nanoseconds();
    char value[3 * REG_VALUE_SIZE + 1] = "";
    // A write shows the value it sent. A read shows the value from reply byte 4 on, but only when
    // the reply holds all of it. A short reply or a time-out leaves the value column empty.
    const uint8_t* shown = request.operation == REG_WRITE ? request.value : reply + 4;
    if (request.operation == REG_WRITE || size >= 4 + REG_VALUE_SIZE) {
        trace_bytes(value, sizeof value, shown, REG_VALUE_SIZE);
    }
    char outcome[24];
    if (size < 0) {
        snprintf(outcome, sizeof outcome, "time-out");
    } else {
        // Byte 1 of the reply is its mark; a reply of one byte or none prints mark 00.
        snprintf(outcome, sizeof outcome, "mark %02x", size > 1 ? reply[1] : 0);
    }
    console_note("trace %10.6f %-5s 0x%04x%s %s %.0f us",
                 microseconds_between(greeted_at_, now) / 1e6,
                 request.operation == REG_READ ? "read" : "write", request.address, value, outcome,
                 microseconds_between(sent_at, now));
    errno = error;
}

void WireTrace::stray(const uint8_t* datagram, ssize_t size) const {
    if (!on_) return;
    int error = errno;
    char bytes[3 * 12 + 1] = "";
    trace_bytes(bytes, sizeof bytes, datagram, size < 12 ? static_cast<int>(size) : 12);
    console_note("trace %10.6f stray %d bytes%s passed over",
                 microseconds_between(greeted_at_, monotonic_nanoseconds()) / 1e6,
                 static_cast<int>(size), bytes);
    errno = error;
}

void WireTrace::loss(const RegisterRequest& request, bool in_order, int64_t sent_at) const {
    if (!on_) return;
    int error = errno;
    int64_t now = monotonic_nanoseconds();
    console_note("trace %10.6f %-5s 0x%04x lost (%s) %.0f us",
                 microseconds_between(greeted_at_, now) / 1e6,
                 request.operation == REG_READ ? "read" : "write", request.address,
                 in_order ? "order" : "timer", microseconds_between(sent_at, now));
    errno = error;
}

void WireTrace::probe(const RegisterRequest& probe, const RegisterRequest& awaited,
                      int64_t sent_at) const {
    if (!on_) return;
    int error = errno;
    int64_t now = monotonic_nanoseconds();
    console_note("trace %10.6f probe read 0x%04x for the %s 0x%04x after %.0f us",
                 microseconds_between(greeted_at_, now) / 1e6, probe.address,
                 awaited.operation == REG_READ ? "read" : "write", awaited.address,
                 microseconds_between(sent_at, now));
    errno = error;
}

void WireTrace::window_size(int units) const {
    if (!on_) return;
    int error = errno;
    console_note("trace %10.6f window %d units",
                 microseconds_between(greeted_at_, monotonic_nanoseconds()) / 1e6, units);
    errno = error;
}
