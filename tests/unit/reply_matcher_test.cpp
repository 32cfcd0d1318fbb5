// The reply matcher's rules as a table: requests and arriving datagrams in, verdicts out, one
// row per rule (the rules are listed at the top of src/link/reply_matcher.cpp). No sockets.
#include "link/reply_matcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t DATA = 0x0008;  // the register read back
// The register that the write requests in these tables go to.
constexpr uint16_t CMD = 0x0010;

// Eight bytes, each equal to `fill`: the width of a request's value.
Bytes value_of(uint8_t fill) {
    return Bytes(8, fill);
}

// The device's reply to a request: the echo (or not), the mark and a read's value.
Bytes reply_to(const RegisterRequest& request, uint8_t value = 0, bool echo = true,
               uint8_t mark = 0x88) {
    // Operation 0x80 is the one whose reply carries a read value in 22 bytes; every other reply is
    // 18. Byte 0 echoes the operation and byte 1 is the mark. Bytes 2 and 3 echo the address, high
    // byte first. Bytes 4 to 11 hold the read's fill, the echoed write's value, or zeros.
    Bytes reply(request.operation == 0x80 ? 22 : 18, 0);
    reply[0] = echo ? request.operation : 0;
    reply[1] = mark;
    reply[2] = echo ? static_cast<uint8_t>(request.address >> 8) : 0;
    reply[3] = echo ? static_cast<uint8_t>(request.address) : 0;
    if (request.operation == 0x80) {
        // A read's value is sent even without an echo.
        std::memset(reply.data() + 4, value, 8);
    } else if (echo) {
        std::memcpy(reply.data() + 4, request.value, 8);
    }
    return reply;
}

RegisterRequest read_of(uint16_t reg) {
    return read_request(reg);
}
RegisterRequest write_of(uint16_t reg, uint8_t fill) {
    Bytes value = value_of(fill);
    return write_request(reg, value.data());
}

// Each kind of step runs one matcher call, or one change to the window, in the test's switch.
enum class Act {
    accept,       // the reply is taken for the request: expect its verdict
    offer,        // the reply arrives while the request is awaited: expect taken or not
    pass_over,    // a datagram none takes, while a request is awaited
    silence,      // no reply within its second
    window_at,    // the window's progress: answered, sent, the read taken last
    last_try,     // the window's first `expected` requests are a unit's on its last try (0: none)
    sample,       // the awaited reply was taken `expected` microseconds after its request went
    lost,         // expect whether replies so far show the awaited request lost (1/0)
    time_out,     // the awaited reply did not come by its deadline: expect the verdict
    read_taken,   // the window's awaited read was taken, named to be read again (1) or not (0)
    probe_due,    // expect whether a probe is due for the awaited request (1/0)
    probe_sent,   // a probe went
    window_lost,  // the window ends at its awaited request, unanswered
};

// Which fields a step uses depends on its act: `request` for accept and offer, `datagram` for
// those and pass_over, and `expected` for most.
struct Step {
    Act act;
    RegisterRequest request;
    Bytes datagram;
    int expected;  // a Verdict for accept, 1/0 (taken or not) for offer
    // Used only by window_at. A last_read of -1 means no read of the window has been taken yet.
    int answered = 0, sent = 0, last_read = -1;
};

Step accept(const RegisterRequest& request, const Bytes& reply,
            Verdict verdict = Verdict::answered) {
    // The verdict is stored as an int so it compares with what accept returns.
    return {Act::accept, request, reply, static_cast<int>(verdict)};
}
Step offer(const RegisterRequest& awaited, const Bytes& datagram, bool taken) {
    // `awaited` is the request the datagram is offered against; takes is asked only yes or no.
    return {Act::offer, awaited, datagram, taken ? 1 : 0};
}
Step pass(const Bytes& datagram) {
    return {Act::pass_over, {}, datagram, 0};
}
Step silence() {
    return {Act::silence, {}, {}, 0};
}
// Sets the window's progress. The test also gives every sent request a send time of 0.
Step window_at(int answered, int sent, int last_read) {
    Step step{Act::window_at, {}, {}, 0};
    step.answered = answered;
    step.sent = sent;
    step.last_read = last_read;
    return step;
}

Step last_try(int unit_requests) {
    // The count of the window's first requests that are on their last try. The test stores it as
    // full_wait_requests.
    return {Act::last_try, {}, {}, unit_requests};
}
// Tries left for every unit of the window: a loss may be found early.
Step tries_left() {
    return last_try(0);
}
Step sample(int microseconds) {
    // Taken as microseconds here and scaled to nanoseconds when the step runs.
    return {Act::sample, {}, {}, microseconds};
}
Step lost(bool expected) {
    return {Act::lost, {}, {}, expected ? 1 : 0};
}
Step time_out(Verdict verdict) {
    return {Act::time_out, {}, {}, static_cast<int>(verdict)};
}
Step read_taken(bool named) {
    return {Act::read_taken, {}, {}, named ? 1 : 0};
}
Step probe_due(bool expected) {
    return {Act::probe_due, {}, {}, expected ? 1 : 0};
}
Step probe_sent() {
    return {Act::probe_sent, {}, {}, 0};
}
Step window_lost() {
    return {Act::window_lost, {}, {}, 0};
}
// The reply to a probe: the task status, idle.
const Bytes PROBE_REPLY = reply_to(read_of(0x4000), 1);

// A device that echoes, learnt from its first replies (a read of `value` among them).
std::vector<Step> echo_learnt(uint8_t value = 0x11) {
    // Three echoed replies, a read among them, which the rows show is what makes echoes() true.
    // `value` becomes "a value read before" for later rows.
    return {accept(read_of(DATA), reply_to(read_of(DATA), value)),
            accept(write_of(CMD, 1), reply_to(write_of(CMD, 1))),
            accept(write_of(CMD, 2), reply_to(write_of(CMD, 2)))};
}

// `first` is taken by value, so the shared helper lists stay untouched.
std::vector<Step> then(std::vector<Step> first, const std::vector<Step>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// A window: a unit of two requests (a unique write, a read), four times.
const RegisterRequest WINDOW[8] = {write_of(CMD, 0xA0), read_of(DATA),       write_of(CMD, 0xA1),
                                   read_of(DATA),       write_of(CMD, 0xA2), read_of(DATA),
                                   write_of(CMD, 0xA3), read_of(DATA)};

struct Row {
    // Passed to SCOPED_TRACE to name the failing row.
    const char* rule;
    std::vector<Step> steps;
    // Expected echoes() once all steps have run.
    bool echoes;
    // Expected counts of late, passed-over and doubtful signs, compared field by field.
    ReplySigns signs;             // late, passed over, doubtful
    bool in_window = false;       // the steps run in a window of reads (WINDOW)
    // Expected window suspect indexes, in order. WINDOW's reads sit at the odd indexes 1, 3, 5 and
    // 7.
    std::vector<int> named = {};  // the reads named suspect
    int named_late = 0;
    // Expected window.later_reply_passed_over at the end.
    bool later_reply_passed_over = false;
};

// The read used by rows outside a window. reply_to(R, v) is a read reply carrying v.
const RegisterRequest R = read_of(DATA);

// For example, window_at(4, 8, 3) means requests 0 to 3 are answered, all 8 are sent and read 3
// was taken last, so reads 5 and 7 are unanswered. After the reply 0x22 is taken, two passed read
// replies are put down to those later reads and name 3 without being late. A third, 0x55, is one
// too many: late rises to 1, and 3 is named again with named_late 1.
const std::vector<Row> ROWS = {
    {"echo unknown: a reply echoing the awaited request is taken",
     {offer(R, reply_to(R, 5), true)},
     false,
     {}},
    {"echo unknown: a reply echoing the request before is passed over (late or a copy)",
     {accept(write_of(CMD, 1), reply_to(write_of(CMD, 1))),
      offer(R, reply_to(write_of(CMD, 1)), false)},
     false,
     {}},
    {"echo unknown: a reply echoing neither is taken (the device may not echo)",
     {offer(R, reply_to(read_of(0x0100), 5, false), true)},
     false,
     {}},
    {"echo absent after two replies without it: any reply is taken, in order",
     {accept(R, reply_to(R, 1, false)), accept(R, reply_to(R, 1, false)),
      offer(R, reply_to(write_of(CMD, 9)), true)},
     false,
     {}},
    {"echo is learnt only with a read among three echoed replies",
     {accept(write_of(CMD, 1), reply_to(write_of(CMD, 1))),
      accept(write_of(CMD, 2), reply_to(write_of(CMD, 2))),
      accept(write_of(CMD, 3), reply_to(write_of(CMD, 3)))},
     false,
     {}},
    {"echo present: only the reply echoing the awaited request is taken",
     then(echo_learnt(),
          {offer(R, reply_to(read_of(0x0100), 5), false), offer(R, reply_to(R, 5), true)}),
     true,
     {}},
    {"a reply without the mark is refused",
     {accept(R, reply_to(R, 5, true, 0x44), Verdict::refused)},
     false,
     {}},
    {"a read reply cut before its value's end is cut short",
     {accept(R, Bytes{0x80, 0x88, 0x00, 0x08, 1, 2, 3}, Verdict::cut_short)},
     false,
     {}},
    {"one at a time: a read reply with a new value right after a read is one too many",
     then(echo_learnt(), {accept(R, reply_to(R, 0x22)), pass(reply_to(R, 0x33))}),
     true,
     {1, 1, 0}},
    {"a copy of the reply taken counts nothing",
     then(echo_learnt(), {accept(R, reply_to(R, 0x22)), pass(reply_to(R, 0x22))}),
     true,
     {}},
    {"a read reply passed over after a write's reply counts nothing",
     then(echo_learnt(),
          {accept(R, reply_to(R, 0x22)), accept(write_of(CMD, 4), reply_to(write_of(CMD, 4))),
           pass(reply_to(R, 0x33))}),
     true,
     {}},
    {"one at a time, after a read not in doubt: a value read before still counts as late",
     then(echo_learnt(0x11),
          {accept(R, reply_to(R, 0x22)), accept(R, reply_to(R, 0x11)), pass(reply_to(R, 0x22))}),
     true,
     {1, 1, 0}},
    {"no misbehaviour seen: a read of a value read before is not doubtful",
     then(echo_learnt(0x11), {accept(R, reply_to(R, 0x11))}),
     true,
     {}},
    {"after a time-out a read of a value read before is doubtful",
     then(echo_learnt(0x11), {silence(), accept(R, reply_to(R, 0x11))}),
     true,
     {0, 0, 1}},
    {"after a datagram passed over a read of a value read before is doubtful",
     then(echo_learnt(0x11), {pass(reply_to(write_of(CMD, 7))), accept(R, reply_to(R, 0x11))}),
     true,
     {0, 0, 1}},
    {"after a doubtful read, a value read before passed over is not late (read again instead)",
     then(echo_learnt(0x11), {accept(R, reply_to(R, 0x22)), silence(), accept(R, reply_to(R, 0x11)),
                              pass(reply_to(R, 0x22))}),
     true,
     {0, 1, 1}},
    {"in a window: a value read before passed over after a read names that read",
     then(echo_learnt(0x11),
          {window_at(1, 4, 1), accept(R, reply_to(R, 0x22)), pass(reply_to(R, 0x11))}),
     true,
     {0, 1, 0},
     true,
     {1}},
    {"in a window: a new value passed over after a read names it, late",
     then(echo_learnt(0x11),
          {window_at(1, 4, 1), accept(R, reply_to(R, 0x22)), pass(reply_to(R, 0x33))}),
     true,
     {1, 1, 0},
     true,
     {1},
     1},
    {"in a window: the reply to a later unit's write, passed over, is marked",
     then(echo_learnt(), {window_at(0, 4, -1), pass(reply_to(WINDOW[2]))}),
     true,
     {},
     true,
     {},
     0,
     true},
    {"in a window: a copy of a reply answered before is not a later write's",
     then(echo_learnt(), {window_at(3, 4, 1), pass(reply_to(WINDOW[0]))}),
     true,
     {},
     true,
     {},
     0,
     false},
    {"in a window: a copy of a write taken in an earlier window shows no loss",
     then(echo_learnt(), {accept(WINDOW[4], reply_to(WINDOW[4])), window_at(0, 8, -1), tries_left(),
                          pass(reply_to(WINDOW[4])), pass(reply_to(WINDOW[2])),
                          pass(reply_to(WINDOW[6])), lost(false)}),
     true,
     {},
     true,
     {},
     0,
     true},
    {"in a window: replies to three later writes show the awaited request lost, in order",
     then(echo_learnt(),
          {window_at(0, 8, -1), tries_left(), pass(reply_to(WINDOW[2])), pass(reply_to(WINDOW[4])),
           lost(false), pass(reply_to(WINDOW[6])), lost(true)}),
     true,
     {},
     true,
     {},
     0,
     true},
    {"in a window: look-alike replies (read-backs, copies of answered writes) show no loss",
     then(echo_learnt(),
          {window_at(2, 8, 1), tries_left(), pass(reply_to(R, 0x11)), pass(reply_to(WINDOW[0])),
           pass(reply_to(WINDOW[0])), pass(reply_to(WINDOW[2])), lost(false)}),
     true,
     {},
     true},
    {"in a window: a reply to a later write and 9/8 of a round trip: lost, in order",
     then(echo_learnt(), {window_at(0, 8, -1), tries_left(), sample(200), pass(reply_to(WINDOW[4])),
                          lost(false), time_out(Verdict::lost_in_order)}),
     true,
     {},
     true,
     {},
     0,
     true},
    {"in a window: no reply by the adaptive timer: lost on the timer",
     then(echo_learnt(),
          {window_at(0, 8, -1), tries_left(), sample(200), time_out(Verdict::lost_on_timer)}),
     true,
     {},
     true},
    {"awaiting a unit on its last try: nothing is lost early, it waits the full second",
     then(echo_learnt(), {window_at(0, 8, -1), last_try(2), sample(200), pass(reply_to(WINDOW[2])),
                          pass(reply_to(WINDOW[4])), pass(reply_to(WINDOW[6])), lost(false),
                          time_out(Verdict::no_reply)}),
     true,
     {},
     true,
     {},
     0,
     true},
    {"past the unit on its last try, a loss is found early again",
     then(echo_learnt(),
          {window_at(2, 8, 1), last_try(2), pass(reply_to(WINDOW[4])), pass(reply_to(WINDOW[6])),
           lost(false), time_out(Verdict::lost_on_timer)}),
     true,
     {},
     true,
     {},
     0,
     true},
    {"in a window: read replies as many as unanswered reads are later reads', named, not late",
     then(echo_learnt(0x11), {window_at(4, 8, 3), tries_left(), accept(R, reply_to(R, 0x22)),
                              pass(reply_to(R, 0x33)), pass(reply_to(R, 0x44))}),
     true,
     {0, 2, 0},
     true,
     {3}},
    {"in a window: a read reply beyond the unanswered reads is one too many",
     then(echo_learnt(0x11),
          {window_at(4, 8, 3), tries_left(), accept(R, reply_to(R, 0x22)), pass(reply_to(R, 0x33)),
           pass(reply_to(R, 0x44)), pass(reply_to(R, 0x55))}),
     true,
     {1, 3, 0},
     true,
     {3, 3},
     1},
    {"in a window: an unanswered read's claimed reply, and that read taken unnamed: late",
     then(echo_learnt(0x11), {window_at(4, 8, 3), tries_left(), accept(R, reply_to(R, 0x22)),
                              pass(reply_to(R, 0x33)), read_taken(false)}),
     true,
     {1, 1, 0},
     true,
     {3}},
    {"in a window: a claimed reply after a write, and the read taken unnamed: late",
     then(echo_learnt(0x11),
          {window_at(4, 8, 3), tries_left(), accept(R, reply_to(R, 0x22)),
           accept(WINDOW[4], reply_to(WINDOW[4])), pass(reply_to(R, 0x33)), read_taken(false)}),
     true,
     {1, 0, 0},
     true},
    {"in a window: a claimed reply, and the read taken named (it lost its own): nothing more",
     then(echo_learnt(0x11), {window_at(4, 8, 3), tries_left(), accept(R, reply_to(R, 0x22)),
                              pass(reply_to(R, 0x33)), read_taken(true)}),
     true,
     {0, 1, 0},
     true,
     {3}},
    {"in a window: a copy of a value read recently claims no read",
     then(echo_learnt(0x11), {window_at(4, 8, 3), tries_left(), accept(R, reply_to(R, 0x22)),
                              pass(reply_to(R, 0x11)), read_taken(false)}),
     true,
     {0, 1, 0},
     true,
     {3}},
    {"in a window: nothing after the awaited reply: a probe is due, once a round trip is known",
     then(echo_learnt(), {window_at(0, 8, -1), tries_left(), probe_due(false), sample(200),
                          probe_due(true), probe_sent(), probe_due(false)}),
     true,
     {},
     true},
    {"in a window: a probe's reply before a reply it comes after: lost, in order, no read reply",
     then(echo_learnt(), {window_at(0, 8, -1), tries_left(), sample(200), probe_sent(), lost(false),
                          pass(PROBE_REPLY), lost(true)}),
     true,
     {},
     true},
    {"in a window: a probe's reply awaiting a request sent after the probe shows nothing",
     then(echo_learnt(), {window_at(0, 2, -1), tries_left(), sample(200), probe_sent(),
                          window_at(2, 8, 1), pass(PROBE_REPLY), lost(false)}),
     true,
     {},
     true},
    {"in a window: replies to later requests coming: no probe (their order tells)",
     then(echo_learnt(), {window_at(0, 8, -1), tries_left(), sample(200), pass(reply_to(WINDOW[2])),
                          probe_due(false)}),
     true,
     {},
     true,
     {},
     0,
     true},
    {"in a window: lost right after a read taken: that read is named (it may hold the next's)",
     then(echo_learnt(), {window_at(4, 8, 3), tries_left(), window_lost()}),
     true,
     {},
     true,
     {3}},
    {"in a window: lost a request after the read's: the read is not named",
     then(echo_learnt(), {window_at(5, 8, 3), tries_left(), window_lost()}),
     true,
     {},
     true},
    {"awaiting a unit on its last try no probe goes",
     then(echo_learnt(), {window_at(0, 8, -1), last_try(2), sample(200), probe_due(false)}),
     true,
     {},
     true},
    {"on the last try a read reply after a read is late, as one at a time",
     then(echo_learnt(0x11), {window_at(4, 8, 3), last_try(100), accept(R, reply_to(R, 0x22)),
                              pass(reply_to(R, 0x33))}),
     true,
     {1, 1, 0},
     true,
     {3},
     1},
};

TEST(ReplyMatcherTest, EachRuleGivesItsVerdict) {
    for (const Row& row : ROWS) {
        SCOPED_TRACE(row.rule);
        // Each row starts from a fresh matcher, window and signs, so no row depends on another.
        ReplyMatcher matcher;
        Window window;
        // Every row shares this window setup, but only rows marked in_window hand it to
        // pass_over_awaiting.
        window.requests = WINDOW;
        window.count = 8;
        window.names_suspects = true;
        window.tried.first_try = true;
        // Null for rows outside a window, so passed-over datagrams are judged without one.
        Window* in_window = row.in_window ? &window : nullptr;
        ReplySigns signs;
        for (const Step& step : row.steps) {
            const uint8_t* bytes = step.datagram.data();
            ssize_t size = static_cast<ssize_t>(step.datagram.size());
            switch (step.act) {
                case Act::accept:
                    EXPECT_EQ(static_cast<int>(matcher.accept(step.request, bytes, size, &signs)),
                              step.expected);
                    break;
                case Act::offer:
                    EXPECT_EQ(matcher.takes(step.request, bytes, size), step.expected == 1);
                    break;
                case Act::pass_over:
                    matcher.pass_over_awaiting(bytes, size, in_window, &signs);
                    break;
                case Act::silence:
                    matcher.note_silence();
                    break;
                case Act::window_at:
                    window.answered = step.answered;
                    window.sent = step.sent;
                    window.last_read = step.last_read;
                    // With every send time at 0, the time handed over in a `sample` step equals
                    // the round trip itself.
                    for (int i = 0; i < window.sent; ++i) window.record(i).sent_at = 0;
                    break;
                case Act::last_try:
                    window.tried.full_wait_requests = step.expected;
                    break;
                case Act::sample:
                    // Microseconds to nanoseconds, the unit of RoundTrip's figures.
                    matcher.note_reply_taken(&window, step.expected * 1000LL);
                    break;
                case Act::lost:
                    EXPECT_EQ(matcher.lost_in_order(window), step.expected == 1);
                    break;
                case Act::time_out:
                    EXPECT_EQ(static_cast<int>(matcher.time_out(window)), step.expected);
                    break;
                case Act::read_taken:
                    matcher.note_read_taken(&window, step.expected == 1, &signs);
                    break;
                case Act::probe_due:
                    // probe_time gives 0 when no probe is due and a time otherwise; only zero or
                    // not is checked.
                    EXPECT_EQ(matcher.probe_time(window) != 0, step.expected == 1);
                    break;
                case Act::probe_sent:
                    matcher.note_probe_sent(&window);
                    break;
                case Act::window_lost:
                    matcher.note_window_lost(&window);
                    break;
            }
        }
        EXPECT_EQ(matcher.echoes(), row.echoes);
        EXPECT_EQ(signs.late, row.signs.late);
        EXPECT_EQ(signs.passed_over, row.signs.passed_over);
        EXPECT_EQ(signs.doubtful, row.signs.doubtful);
        // The suspects are an array with a count, copied into a vector to compare with the row.
        std::vector<int> named(window.result.suspects.indexes,
                               window.result.suspects.indexes + window.result.suspects.count);
        // Rows that never touch the window expect it to name nothing.
        EXPECT_EQ(named, row.named);
        EXPECT_EQ(window.result.suspects.named_late, row.named_late);
        EXPECT_EQ(window.later_reply_passed_over, row.later_reply_passed_over);
    }
}

// The adaptive timer: a second until the first sample, then the round trip and its variation
// over a floor; doubled on each time-out in a row up to the second, and back after a sample.
TEST(RoundTripTest, TimerFollowsTheRoundTripBetweenItsFloorAndTheSecond) {
    // Nanoseconds in a millisecond; every figure below is in nanoseconds.
    constexpr int64_t MS = 1000000;
    RoundTrip round_trip;
    EXPECT_EQ(round_trip.timeout(), 1000 * MS);
    // No loss delay before the first sample.
    EXPECT_EQ(round_trip.loss_delay(), 0);
    round_trip.sample(MS / 5);
    // A 0.2 ms round trip gives a 100 ms timer: the floor, far above the round trip.
    EXPECT_EQ(round_trip.timeout(), 100 * MS);
    // 1 ms, more than 9/8 of the 0.2 ms round trip.
    EXPECT_EQ(round_trip.loss_delay(), MS);
    round_trip.back_off();
    // One back-off doubles 100 ms to 200 ms.
    EXPECT_EQ(round_trip.timeout(), 200 * MS);
    for (int i = 0; i < 8; ++i) round_trip.back_off();
    // Eight more doublings would pass the second, so the timer stops at it.
    EXPECT_EQ(round_trip.timeout(), 1000 * MS);
    round_trip.sample(MS / 5);
    // A single sample undoes every back-off.
    EXPECT_EQ(round_trip.timeout(), 100 * MS);
    for (int i = 0; i < 20; ++i) round_trip.sample(80 * MS);
    // After repeated 80 ms samples the timer lies above the round trip but below twice the floor.
    EXPECT_GT(round_trip.timeout(), 80 * MS);
    EXPECT_LT(round_trip.timeout(), 200 * MS);
    for (int i = 0; i < 20; ++i) round_trip.sample(400 * MS);
    EXPECT_GT(round_trip.timeout(), 400 * MS);
    EXPECT_LT(round_trip.timeout(), 1000 * MS);
    // 450 ms is 9/8 of the 400 ms round trip.
    EXPECT_EQ(round_trip.loss_delay(), 450 * MS);
}

}  // namespace
