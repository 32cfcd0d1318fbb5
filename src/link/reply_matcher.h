// Which reply belongs to which request, and what a datagram that none takes means. The rules
// are listed as a table at the top of reply_matcher.cpp. No sockets here: requests and
// datagrams in, verdicts out, so that the rules can be tested as a table.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "link/register_request.h"

// The requests that may await their replies at once, in all.
constexpr int MAX_REQUESTS_IN_FLIGHT = 256;

// What the replies of one call (an exchange, a window, a settle) showed about the reads.
struct ReplySigns {
    int late = 0;         // read replies one too many: a read took a late reply for its own
    int passed_over = 0;  // read replies passed over after a read, with another value
    int doubtful = 0;     // reads that took a value read shortly before, in a doubt period
};

// Reads of a window that may not hold their own reply: read them again.
// `passed_over[i]` tells that indexes[i] was named because another reply than its own turned
// up around it: its bytes then say nothing. A count beyond CAPACITY means that not all of them
// could be named. `named_late` counts the reads named for a read reply one too many.
struct SuspectReads {
    static constexpr int CAPACITY = 512;
    int indexes[CAPACITY];
    bool passed_over[CAPACITY];
    int count = 0;
    int named_late = 0;
};

// How a request of a window fared. `lost_in_order`: replies to later requests came and its own
// did not; `lost_on_timer`: its adaptive timer ran out (both only before a unit's last try).
enum class Verdict {
    awaiting,
    answered,
    refused,
    cut_short,
    no_reply,
    not_sent,
    lost_in_order,
    lost_on_timer
};

// How a window may end on a loss: after the full second while one of its first
// `full_wait_requests` is awaited (a unit on its last try), quickly (from the reply order or the
// adaptive timer) after them. Round-trip samples are taken only from a window whose units were
// not tried before (a retried unit's reply may be the earlier try's).
struct WindowTry {
    int full_wait_requests = MAX_REQUESTS_IN_FLIGHT * 1024;
    bool first_try = false;
};

// What a window came to: how many requests, from the first, were answered and accepted (the
// requests after those may or may not have reached the device), why the next one was not
// (an errno value: ETIMEDOUT no reply, ECONNREFUSED refused, EPROTO a cut read reply, or the
// send's), the reads to read again, and the signs its replies showed.
struct WindowResult {
    int answered = 0;
    int error = 0;
    Verdict loss = Verdict::no_reply;  // how the next one was found lost, when error is ETIMEDOUT
    int later_lost = 0;  // ... and how many replies to the requests sent after it never came
    SuspectReads suspects;
    ReplySigns signs;
};

// One request of a window: sent when, and its verdict.
struct PendingRequest {
    const RegisterRequest* request;
    int64_t sent_at;
    Verdict verdict;
};

// A window of requests in flight as the matcher sees it. The exchange sends and receives; the
// matcher reads which are sent and answered and names the suspect reads.
struct Window {
    const RegisterRequest* requests = nullptr;
    int count = 0;
    bool names_suspects = false;  // a window of reads that the caller will read again
    int answered = 0;             // requests[answered] is awaited
    int sent = 0;
    PendingRequest pending[MAX_REQUESTS_IN_FLIGHT];  // request i at i % MAX_REQUESTS_IN_FLIGHT
    int last_read = -1;                              // the read taken last, -1 before the first
    bool last_read_named = false;                    // ... named when it was taken
    bool later_reply_passed_over = false;            // since that read was taken
    WindowTry tried;
    int later_replies = 0;     // replies to later requests, like none before, since the last taken
    int replies = 0;           // datagrams that came while it ran, taken or passed over
    int64_t last_arrival = 0;  // when the last of them came
    // A probe (a read the device answers after every request sent before it) goes when the
    // awaited reply is overdue and nothing came after it; one per awaited request, one at a time.
    int probed = -1;                 // the request awaited when the last probe went
    int probe_covers = 0;            // the requests sent before it: their replies come first
    uint16_t outstanding_probe = 0;  // the register it reads, until its reply comes (0: none)
    bool probe_shows_loss = false;   // it came while a request it covers was awaited
    int reads_passed = 0;  // read replies passed over as later reads' since the last read taken
    // Read replies with a value not read recently, passed over as the replies of reads sent and
    // not yet answered (overtaking a lost one's). Each such read must turn out to have lost its
    // own reply; one taken as if nothing happened shows the reply passed over one too many.
    int claims = 0;
    WindowResult result;

    PendingRequest& record(int index) { return pending[index % MAX_REQUESTS_IN_FLIGHT]; }
    void name_suspect(int read_index, bool passed_over);
};

// The round trip as measured on a window's replies, and the adaptive timer that follows it:
// smoothed round trip and its variation, a floor, exponential back-off on time-outs in a row,
// never more than the device's one second.
class RoundTrip {
  public:
    void sample(int64_t nanoseconds);
    // The timer ran out: the next one waits twice as long (up to the second).
    void back_off();
    int64_t timeout() const;
    // How long after a request's send a later request's reply shows it lost; 0 before a sample.
    int64_t loss_delay() const;
    // How long an awaited reply may be overdue, with nothing after it, before a probe goes.
    int64_t probe_delay() const;

  private:
    int64_t smoothed_ = 0;
    int64_t variation_ = 0;
    int64_t latest_ = 0;
    int backoffs_ = 0;
};

class ReplyMatcher {
  public:
    // Whether the device is known to echo its requests; whether that is settled yet.
    bool echoes() const { return echo_ == Echo::present; }
    bool echo_known() const { return echo_ != Echo::unknown; }

    // Whether a datagram is taken for the reply to `awaited`.
    bool takes(const RegisterRequest& awaited, const uint8_t* reply, ssize_t size) const;
    // The verdict on a reply taken: answered, refused (no mark) or cut_short (a read reply
    // without its whole value). Learns the echo from it and remembers a read's value.
    Verdict accept(const RegisterRequest& request, const uint8_t* reply, ssize_t size,
                   ReplySigns* signs);
    // Whether the read accepted last took a value in doubt (see doubtful reads).
    bool read_doubtful() const { return read_doubtful_; }
    // No reply came within its time: a sign of a misbehaving network.
    void note_silence();
    // A datagram passed over while a reply was awaited (window: the one in flight, or none).
    void pass_over_awaiting(const uint8_t* datagram, ssize_t size, Window* window,
                            ReplySigns* signs);
    // A datagram passed over that was waiting before a request or came after the last one.
    void pass_over(const uint8_t* datagram, ssize_t size, Window* window, ReplySigns* signs);

    // The window's awaited reply was taken `nanoseconds` after its request went.
    void note_reply_taken(Window* window, int64_t nanoseconds);
    // The window's awaited read was taken; `named` when it is to be read again.
    void note_read_taken(Window* window, bool named, ReplySigns* signs);
    // The window ends at its awaited request, whose reply did not come.
    void note_window_lost(Window* window) const;
    // When the window's awaited request counts as lost, if its reply has not come by then.
    int64_t loss_deadline(const Window& window) const;
    // Whether replies to later requests already show the awaited request lost.
    bool lost_in_order(const Window& window) const;
    // The awaited reply did not come by loss_deadline(): how it is counted.
    Verdict time_out(const Window& window);
    // When to send a probe for the window's awaited request; 0: none.
    int64_t probe_time(const Window& window) const;
    // The register the next probe (or fence) reads.
    uint16_t probe_register() const;
    void note_probe_sent(Window* window);
    // A probe sent after a window's loss, whose reply ends its drain.
    void note_fence_sent() { ++probes_sent_; }
    // Whether a datagram is the reply to a probe (once one went).
    bool is_probe_reply(const uint8_t* datagram, ssize_t size) const {
        return probe_reply_register(datagram, size) != 0;
    }
    const RoundTrip& round_trip() const { return round_trip_; }

    // Totals of the run so far (the trace and tests read them; flash/ gets its own signs).
    const ReplySigns& totals() const { return totals_; }

  private:
    enum class Echo { unknown, present, absent };
    static constexpr int RECENT_READS = 256;

    void learn_echo(const uint8_t* reply, ssize_t size, const RegisterRequest& request);
    bool read_recently(const uint8_t* value) const;
    void remember_read(const uint8_t* value);
    void note_read_passed_over(const uint8_t* value, Window* window, ReplySigns* signs);
    void claim_an_unanswered_read(const uint8_t* value, Window* window) const;
    bool answers_a_later_write(const uint8_t* datagram, ssize_t size, const Window& window) const;
    bool write_taken_recently(const uint8_t* reply) const;
    // Whether the awaited request may count as lost before its second is up.
    static bool quick_loss(const Window& window);
    bool order_wait_first(const Window& window) const;
    static int unanswered_reads(const Window& window);
    // The probe register a datagram answers a read of; 0: none (or no probe went yet).
    uint16_t probe_reply_register(const uint8_t* datagram, ssize_t size) const;
    void remember_write(const uint8_t* reply);

    int probes_sent_ = 0;
    Echo echo_ = Echo::unknown;
    int echoed_replies_ = 0;
    int plain_replies_ = 0;
    bool echoed_a_read_ = false;
    RegisterRequest previous_request_ = {0xFF, 0, {}};  // no reply echoes operation 0xFF

    uint8_t last_read_value_[8] = {};
    bool read_taken_last_ = false;  // no reply taken since the last read's
    bool read_doubtful_ = false;    // the read taken last

    uint64_t recent_read_values_[RECENT_READS] = {};
    int recent_reads_ = 0;    // how many of the ring hold a value; next slot: % RECENT_READS
    int reads_in_doubt_ = 0;  // left to be taken before values read recently pass again

    ReplySigns totals_;
    RoundTrip round_trip_;
    // The writes whose replies were taken last (register and value): a copy of one of their
    // replies shows no loss in a later window that sends the same write again.
    static constexpr int RECENT_WRITES = 256;
    uint64_t recent_write_values_[RECENT_WRITES] = {};
    uint16_t recent_write_registers_[RECENT_WRITES] = {};
    int recent_writes_ = 0;
};
