// The rules, in the order they are applied to each datagram:
//
//  situation                                   verdict
//  ------------------------------------------  ------------------------------------------------
//  echo unknown, datagram echoes the awaited   taken
//  echo unknown, echoes the request before     passed over (a late reply or a duplicate)
//  echo unknown, echoes neither                taken (the device may not echo at all)
//  echo absent (2 replies did not echo)        taken, whatever it holds: replies in order
//  echo present (3 echoed, a read among them)  taken only when it echoes the awaited request
//  no reply within its second                  no_reply; doubt period starts
//  taken without the mark                      refused
//  read reply taken, cut before its value      cut_short
//  any datagram passed over, echo present      doubt period starts (4096 reads)
//  read reply passed over right after a read,  one too many (late): the read took a late reply;
//    with another value, not read recently       in a window of reads the read is named
//  ... with a value read recently, in a        named (passed over), to be read again
//    window of reads
//  ... with a value read recently, one at a    one too many, unless that read was doubtful
//    time
//  same value as the read taken, or no read    nothing (a duplicate)
//    taken since
//  ... in a window, not awaiting a unit on its passed over (named, not late), as many as reads
//    last try                                    were sent and not answered: later reads'
//                                                replies, overtaking a lost one's
//  ... in a window, not awaiting a unit on its an unanswered read's (a claim), when its value was
//    last try, a value not read recently, after   not read recently: the next read taken must be
//    a read or a write                            named, or the reply was one too many (late)
//  read taken with a value among the last 256  doubtful: read again until two reads agree
//    read, during a doubt period
//  in a window: the accepted reply to a later  the next read taken is named (passed over): its
//    write, like none answered before, passed    own unit's reply was lost and a later unit's
//    over                                        look-alike read-back reply stood in for it
//  in a window, not awaiting a unit on its     one more reply to a later request; the awaited
//    last try: such a reply to a later write       request is lost (in order) at the third, or
//                                                  once 9/8 of a round trip passed since it went
//  ... a reply that echoes the awaited or an   not a later one (read-backs and control writes
//    earlier request, or a write among the       all look alike; a copy of an earlier window's
//    last 256 taken                              reply): shows no loss
//  ... no reply by the adaptive timer          lost on the timer; the next timer waits twice as
//                                                long (at most the second)
//  in a window: the awaited request, right     that read is named: it may have taken the next
//    after a read taken, lost (or no reply)      unit's read-back reply, with the replies that
//                                                  would have shown it lost too
//  ... nothing came after the awaited reply    a probe goes (a read of one of two registers no
//    for twice the round trip (2 ms at least)     window reads, in turn); its reply before the
//                                                  awaited one's: lost (in order); any probe reply
//                                                  is passed over unseen, as no read reply
//  awaiting a unit on its last try             nothing is lost early: the full second, no_reply
#include "link/reply_matcher.h"

#include <cstring>

#include "link/clock.h"
#include "link/device_map.h"

namespace {

// Learnt from the first accepted replies: three that echo, a read among them, or two that do
// not (one is let pass, as a late reply among the first ones).
constexpr int ECHOED_REPLIES_TO_LEARN = 3;
constexpr int PLAIN_REPLIES_TO_LEARN = 2;

// For a while after the network has lost, delayed or copied a datagram, a read whose value was
// read shortly before is doubtful: a copy of an earlier read-back reply (they look alike), or
// the true reply to a read-back whose transaction start was lost, which carries the bytes of the
// transaction before. A network that never misbehaves costs no read again, and one that did so
// once long ago does not make every erased word of a dump be read twice.
constexpr int READS_IN_DOUBT = 4096;

// The device's contract: a reply comes within a second, or not at all.
constexpr int64_t REPLY_TIMEOUT_NANOSECONDS = NANOSECONDS_PER_SECOND;
// Replies to three later requests show the awaited one lost, as three duplicate
// acknowledgements do in TCP: fewer may just have overtaken it on the way.
constexpr int LOSS_REPLY_THRESHOLD = 3;
// Whatever the round trip: a LAN's jitter, and a test machine whose cores are shared, hold a
// reply back by milliseconds now and then; a timer below this would fire on them.
constexpr int64_t TIMER_FLOOR_NANOSECONDS = 100000000;
constexpr int64_t LOSS_DELAY_FLOOR_NANOSECONDS = 1000000;
// Below it a probe would go for replies that a busy machine only holds back: harmless (its
// reply comes after theirs), but a datagram more.
constexpr int64_t PROBE_FLOOR_NANOSECONDS = 2000000;

uint64_t bits_of(const uint8_t* value) {
    uint64_t bits;
    memcpy(&bits, value, sizeof bits);
    return bits;
}

}  // namespace

void Window::name_suspect(int read_index, bool passed_over) {
    SuspectReads& named = result.suspects;
    if (named.count < SuspectReads::CAPACITY) {
        named.indexes[named.count] = read_index;
        named.passed_over[named.count] = passed_over;
    }
    ++named.count;  // beyond the capacity: the reader cannot know them all
}

bool ReplyMatcher::takes(const RegisterRequest& awaited, const uint8_t* reply, ssize_t size) const {
    if (echo_ == Echo::present) return reply_echoes(reply, size, awaited);
    if (echo_ == Echo::absent || reply_echoes(reply, size, awaited)) return true;
    return !reply_echoes(reply, size, previous_request_);
}

Verdict ReplyMatcher::accept(const RegisterRequest& request, const uint8_t* reply, ssize_t size,
                             ReplySigns* signs) {
    if (reply[1] != ACK_MARK) return Verdict::refused;
    if (request.operation == REG_READ) {
        if (size < 4 + REG_VALUE_SIZE) return Verdict::cut_short;
        memcpy(last_read_value_, reply + 4, REG_VALUE_SIZE);
        read_doubtful_ = echo_ == Echo::present && reads_in_doubt_ > 0 && read_recently(reply + 4);
        if (reads_in_doubt_ > 0) --reads_in_doubt_;
        if (read_doubtful_) {
            ++signs->doubtful;
            ++totals_.doubtful;
        }
        remember_read(reply + 4);
    }
    read_taken_last_ = request.operation == REG_READ;
    if (request.operation == REG_WRITE) remember_write(reply);
    learn_echo(reply, size, request);
    previous_request_ = request;
    return Verdict::answered;
}

void ReplyMatcher::note_silence() {
    reads_in_doubt_ = READS_IN_DOUBT;
}

void ReplyMatcher::pass_over_awaiting(const uint8_t* datagram, ssize_t size, Window* window,
                                      ReplySigns* signs) {
    if (window != nullptr) {
        ++window->replies;
        window->last_arrival = monotonic_nanoseconds();
        uint16_t probe = probe_reply_register(datagram, size);
        if (probe != 0) {
            if (probe != window->outstanding_probe) return;  // an earlier probe's, or a copy
            window->probe_shows_loss |= window->answered < window->probe_covers;
            window->outstanding_probe = 0;
            return;
        }
        if (answers_a_later_write(datagram, size, *window)) {
            window->later_reply_passed_over = true;
            if (!write_taken_recently(datagram)) ++window->later_replies;
        }
    }
    pass_over(datagram, size, window, signs);
}

bool ReplyMatcher::quick_loss(const Window& window) {
    return window.answered >= window.tried.full_wait_requests;
}

// Reads of the window sent and not answered: their replies may overtake a lost one's.
int ReplyMatcher::unanswered_reads(const Window& window) {
    int reads = 0;
    for (int i = window.answered; i < window.sent; ++i) {
        reads += window.requests[i].operation == REG_READ;
    }
    return reads;
}

void ReplyMatcher::note_read_taken(Window* window, bool named, ReplySigns* signs) {
    if (window->claims == 0) return;
    --window->claims;
    if (named) return;
    ++signs->late;
    ++totals_.late;
}

// A read-back reply lost, and the next unit's command reply (the one reply of a unit like no
// other) lost too: the next unit's read-back reply stands in for the read with nothing passed
// over before it, and the window ends at that command. Read the read again.
void ReplyMatcher::note_window_lost(Window* window) const {
    bool right_after_a_read = window->last_read >= 0 && window->last_read == window->answered - 1;
    if (!window->names_suspects || !right_after_a_read || window->last_read_named) return;
    window->name_suspect(window->last_read, false);
}

void ReplyMatcher::note_reply_taken(Window* window, int64_t nanoseconds) {
    window->later_replies = 0;
    window->probe_shows_loss = false;
    ++window->replies;
    if (window->requests[window->answered].operation == REG_READ) window->reads_passed = 0;
    if (window->tried.first_try) round_trip_.sample(nanoseconds);
}

// Once a reply to a later request has come, the awaited one is lost after 9/8 of a round trip,
// when that comes before the timer.
bool ReplyMatcher::order_wait_first(const Window& window) const {
    int64_t loss_delay = round_trip_.loss_delay();
    return window.later_replies > 0 && loss_delay > 0 && loss_delay < round_trip_.timeout();
}

int64_t ReplyMatcher::loss_deadline(const Window& window) const {
    const PendingRequest& awaited = window.pending[window.answered % MAX_REQUESTS_IN_FLIGHT];
    if (!quick_loss(window)) return awaited.sent_at + REPLY_TIMEOUT_NANOSECONDS;
    return awaited.sent_at +
           (order_wait_first(window) ? round_trip_.loss_delay() : round_trip_.timeout());
}

bool ReplyMatcher::lost_in_order(const Window& window) const {
    return quick_loss(window) &&
           (window.later_replies >= LOSS_REPLY_THRESHOLD || window.probe_shows_loss);
}

// A tail loss (the window's last requests, or rereads whose replies all look like earlier
// ones) shows in no later reply: a probe makes one, as TCP's tail loss probe does.
int64_t ReplyMatcher::probe_time(const Window& window) const {
    if (!quick_loss(window) || window.outstanding_probe != 0 || window.probed == window.answered) {
        return 0;
    }
    if (window.later_replies > 0 || round_trip_.loss_delay() == 0) return 0;
    const PendingRequest& awaited = window.pending[window.answered % MAX_REQUESTS_IN_FLIGHT];
    int64_t since = awaited.sent_at > window.last_arrival ? awaited.sent_at : window.last_arrival;
    return since + round_trip_.probe_delay();
}

uint16_t ReplyMatcher::probe_register() const {
    return PROBE_REGISTERS[probes_sent_ % 2];
}

void ReplyMatcher::note_probe_sent(Window* window) {
    window->outstanding_probe = probe_register();
    window->probed = window->answered;
    window->probe_covers = window->sent;
    ++probes_sent_;
}

uint16_t ReplyMatcher::probe_reply_register(const uint8_t* datagram, ssize_t size) const {
    if (probes_sent_ == 0) return 0;
    for (uint16_t reg : PROBE_REGISTERS) {
        if (reply_echoes(datagram, size, read_request(reg))) return reg;
    }
    return 0;
}

Verdict ReplyMatcher::time_out(const Window& window) {
    note_silence();
    if (!quick_loss(window)) return Verdict::no_reply;
    if (order_wait_first(window)) return Verdict::lost_in_order;
    round_trip_.back_off();
    return Verdict::lost_on_timer;
}

// As TCP's retransmission timer: smoothed round trip (gain 1/8) and variation (gain 1/4).
void RoundTrip::sample(int64_t nanoseconds) {
    if (nanoseconds < 0) nanoseconds = 0;
    latest_ = nanoseconds;
    backoffs_ = 0;
    if (smoothed_ == 0) {
        smoothed_ = nanoseconds > 0 ? nanoseconds : 1;
        variation_ = nanoseconds / 2;
        return;
    }
    int64_t deviation = smoothed_ > nanoseconds ? smoothed_ - nanoseconds : nanoseconds - smoothed_;
    variation_ += (deviation - variation_) / 4;
    smoothed_ += (nanoseconds - smoothed_) / 8;
}

void RoundTrip::back_off() {
    if (timeout() < REPLY_TIMEOUT_NANOSECONDS) ++backoffs_;
}

int64_t RoundTrip::timeout() const {
    if (smoothed_ == 0) return REPLY_TIMEOUT_NANOSECONDS;
    int64_t wait = smoothed_ + 4 * variation_;
    if (wait < TIMER_FLOOR_NANOSECONDS) wait = TIMER_FLOOR_NANOSECONDS;
    for (int i = 0; i < backoffs_ && wait < REPLY_TIMEOUT_NANOSECONDS; ++i) wait *= 2;
    return wait < REPLY_TIMEOUT_NANOSECONDS ? wait : REPLY_TIMEOUT_NANOSECONDS;
}

int64_t RoundTrip::probe_delay() const {
    return 2 * smoothed_ > PROBE_FLOOR_NANOSECONDS ? 2 * smoothed_ : PROBE_FLOOR_NANOSECONDS;
}

int64_t RoundTrip::loss_delay() const {
    if (smoothed_ == 0) return 0;
    int64_t longer = smoothed_ > latest_ ? smoothed_ : latest_;
    int64_t delay = longer + longer / 8;
    return delay > LOSS_DELAY_FLOOR_NANOSECONDS ? delay : LOSS_DELAY_FLOOR_NANOSECONDS;
}

void ReplyMatcher::pass_over(const uint8_t* datagram, ssize_t size, Window* window,
                             ReplySigns* signs) {
    if (is_probe_reply(datagram, size)) return;
    bool read_reply = is_read_reply(datagram, size);
    if (echo_ == Echo::present) {
        reads_in_doubt_ = READS_IN_DOUBT;
        if (read_reply) note_read_passed_over(datagram + 4, window, signs);
    }
    if (read_reply) remember_read(datagram + 4);
}

void ReplyMatcher::learn_echo(const uint8_t* reply, ssize_t size, const RegisterRequest& request) {
    if (echo_ != Echo::unknown) return;
    if (!reply_echoes(reply, size, request)) {
        if (++plain_replies_ >= PLAIN_REPLIES_TO_LEARN) echo_ = Echo::absent;
        return;
    }
    echoed_a_read_ |= request.operation == REG_READ;
    if (++echoed_replies_ >= ECHOED_REPLIES_TO_LEARN && echoed_a_read_) echo_ = Echo::present;
}

bool ReplyMatcher::write_taken_recently(const uint8_t* reply) const {
    uint64_t bits = bits_of(reply + 4);
    uint16_t address = static_cast<uint16_t>(reply[2] << 8 | reply[3]);
    int held = recent_writes_ < RECENT_WRITES ? recent_writes_ : RECENT_WRITES;
    for (int i = 0; i < held; ++i) {
        if (recent_write_values_[i] == bits && recent_write_registers_[i] == address) return true;
    }
    return false;
}

void ReplyMatcher::remember_write(const uint8_t* reply) {
    int slot = recent_writes_ % RECENT_WRITES;
    recent_write_values_[slot] = bits_of(reply + 4);
    recent_write_registers_[slot] = static_cast<uint16_t>(reply[2] << 8 | reply[3]);
    if (++recent_writes_ == 2 * RECENT_WRITES) recent_writes_ = RECENT_WRITES;
}

bool ReplyMatcher::read_recently(const uint8_t* value) const {
    uint64_t bits = bits_of(value);
    int held = recent_reads_ < RECENT_READS ? recent_reads_ : RECENT_READS;
    for (int i = 0; i < held; ++i) {
        if (recent_read_values_[i] == bits) return true;
    }
    return false;
}

void ReplyMatcher::remember_read(const uint8_t* value) {
    recent_read_values_[recent_reads_ % RECENT_READS] = bits_of(value);
    if (++recent_reads_ == 2 * RECENT_READS) recent_reads_ = RECENT_READS;
}

// The device answers in order: a read reply right after a read was taken, with another value,
// is the true reply to that read (which took a late one for its own) or a copy of an earlier
// reply. A value not read shortly before is one too many. One read shortly before may be
// either: in a window of reads that read is named, to be read again until two reads agree;
// one at a time a read in doubt is read again anyway, and one that is not counts it as late.
void ReplyMatcher::note_read_passed_over(const uint8_t* value, Window* window, ReplySigns* signs) {
    claim_an_unanswered_read(value, window);
    if (!read_taken_last_ || memcmp(value, last_read_value_, REG_VALUE_SIZE) == 0) return;
    ++signs->passed_over;
    ++totals_.passed_over;
    bool in_window = window != nullptr && window->names_suspects;
    if (in_window && quick_loss(*window) && window->reads_passed < unanswered_reads(*window)) {
        if (window->reads_passed++ == 0 && window->last_read >= 0) {
            window->name_suspect(window->last_read, true);
        }
        return;
    }
    bool one_too_many = !read_recently(value) || (!in_window && !read_doubtful_);
    if (one_too_many) {
        ++signs->late;
        ++totals_.late;
        read_taken_last_ = false;
    }
    if (!in_window || window->last_read < 0) return;
    window->name_suspect(window->last_read, true);
    if (one_too_many) ++window->result.suspects.named_late;
}

// A read reply passed over in a window may be a later read's, overtaking a lost one's: its read
// then finds its own reply gone and takes another's, and is named. When that read is taken
// unnamed instead, the reply was one too many: the true reply of a read taken earlier, which
// took a reply held back from before (read-backs look alike). A copy of a recent reply shows
// nothing, nor does a reply after a read that was named when taken (its own, most likely).
void ReplyMatcher::claim_an_unanswered_read(const uint8_t* value, Window* window) const {
    if (window == nullptr || !window->names_suspects || !quick_loss(*window)) return;
    if (window->last_read_named || read_recently(value)) return;
    if (window->claims >= unanswered_reads(*window)) return;
    ++window->claims;
}

// The accepted reply to a write sent after the one awaited and like none answered before it
// (so not a copy of an earlier reply): the awaited reply is lost, and a read-back reply that
// comes next is a later read's, which looks like the awaited one's.
bool ReplyMatcher::answers_a_later_write(const uint8_t* datagram, ssize_t size,
                                         const Window& window) const {
    if (size < 4 || datagram[1] != ACK_MARK) return false;
    for (int later = window.answered + 1; later < window.sent; ++later) {
        const RegisterRequest& request = window.requests[later];
        if (request.operation != REG_WRITE || !reply_echoes(datagram, size, request)) continue;
        bool like_an_earlier = false;
        for (int earlier = 0; earlier < window.answered && !like_an_earlier; ++earlier) {
            like_an_earlier = reply_echoes(datagram, size, window.requests[earlier]);
        }
        if (!like_an_earlier) return true;
    }
    return false;
}
