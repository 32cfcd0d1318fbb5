#include "link/exchange.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "link/clock.h"
#include "link/device_map.h"
#include "link/greeting.h"
#include "link/pause.h"

namespace {

// Longer than a LAN's round trip and a duplicate's lag behind its original.
constexpr int64_t SETTLE_NANOSECONDS = 10000000;

// The largest datagram taken in; a longer one is cut, as a reply longer than its request is.
constexpr int DATAGRAM_CAPACITY = READ_REQUEST_SIZE;

int error_of(Verdict verdict) {
    return verdict == Verdict::refused ? ECONNREFUSED : EPROTO;
}

}  // namespace

int Link::open(const char* ip_text, int32_t port) {
    if (socket_.open(ip_text, port) != 0) return -1;
    matcher_ = ReplyMatcher();
    return 0;
}

int Link::greet() {
    if (::greet(&socket_) != 0) return -1;
    trace_.start_clock(monotonic_nanoseconds());
    return 0;
}

void Link::pass_over(const uint8_t* datagram, ssize_t size, Window* window, ReplySigns* signs) {
    matcher_.pass_over(datagram, size, window, signs);
    trace_.stray(datagram, size);
}

// Datagrams already waiting before a request are late replies or duplicates: passed over.
void Link::drain(Window* window, ReplySigns* signs) {
    uint8_t scrap[DATAGRAM_CAPACITY];
    ssize_t size;
    while ((size = socket_.take_waiting(scrap, sizeof scrap)) >= 0) {
        pass_over(scrap, size, window, signs);
    }
}

// Receives the reply to `request` by the deadline; a datagram the matcher does not take for it
// is passed over and the wait goes on. In a window the matcher sets the deadline as replies to
// later requests come, and may count the request lost before its second (*loss says how: by
// the order or on its timer; no_reply is a plain time-out).
ssize_t Link::receive_reply(const RegisterRequest& request, uint8_t* reply, int capacity,
                            int64_t deadline, Window* window, ReplySigns* signs, Verdict* loss) {
    bool spin = socket_.spin_wanted();
    for (;;) {
        int64_t probe_at = 0;
        if (window != nullptr) {
            deadline = matcher_.loss_deadline(*window);
            probe_at = matcher_.probe_time(*window);
        }
        bool probe_first = probe_at != 0 && probe_at < deadline;
        ssize_t size = socket_.receive(reply, capacity, probe_first ? probe_at : deadline, spin);
        if (size < 0 && errno == ETIMEDOUT && probe_first) {
            send_probe(window);
            spin = false;
            continue;
        }
        if (size < 0 && errno == ETIMEDOUT) {
            if (window != nullptr) {
                *loss = matcher_.time_out(*window);
            } else {
                matcher_.note_silence();
            }
        }
        if (size < 0 || matcher_.takes(request, reply, size)) return size;
        matcher_.pass_over_awaiting(reply, size, window, signs);
        trace_.stray(reply, size);
        if (window != nullptr && matcher_.lost_in_order(*window)) {
            *loss = Verdict::lost_in_order;
            errno = ETIMEDOUT;
            return -1;
        }
        spin = false;
    }
}

// A read the device answers after every request of the window sent so far: its reply, come
// before the awaited one's, shows that one lost. A probe that cannot be sent is not tried again.
void Link::send_probe(Window* window) {
    RegisterRequest probe = read_request(matcher_.probe_register());
    matcher_.note_probe_sent(window);
    if (send_probe_read(probe) != 0) {
        window->outstanding_probe = 0;
        return;
    }
    const PendingRequest& awaited = window->record(window->answered);
    trace_.probe(probe, *awaited.request, awaited.sent_at);
}

int Link::send_probe_read(const RegisterRequest& probe) {
    uint8_t datagram[READ_REQUEST_SIZE];
    return socket_.send(datagram, encode_request(probe, datagram));
}

int Link::exchange(const RegisterRequest& request, uint8_t value[8], ReplySigns* signs,
                   Verdict* verdict) {
    drain(nullptr, signs);
    uint8_t datagram[READ_REQUEST_SIZE];
    int64_t sent_at = monotonic_nanoseconds();
    *verdict = Verdict::not_sent;
    if (socket_.send(datagram, encode_request(request, datagram)) != 0) return -1;
    uint8_t reply[READ_REQUEST_SIZE] = {};
    int capacity = request.operation == REG_READ ? READ_REQUEST_SIZE : WRITE_REQUEST_SIZE;
    Verdict loss = Verdict::no_reply;  // one at a time, only the second tells a loss
    ssize_t size = receive_reply(request, reply, capacity, sent_at + reply_timeout_nanoseconds(),
                                 nullptr, signs, &loss);
    trace_.exchange(request, reply, size, sent_at);
    *verdict = Verdict::no_reply;
    if (size < 0) return -1;
    // A reply cut before its value's end carries no value, whatever its mark says.
    if (request.operation == REG_READ) memcpy(value, reply + 4, REG_VALUE_SIZE);
    *verdict = matcher_.accept(request, reply, size, signs);
    if (*verdict == Verdict::answered) return 0;
    errno = error_of(*verdict);
    return -1;
}

WindowResult Link::exchange_window(const RegisterRequest* requests, uint8_t (*values)[8], int count,
                                   int requests_in_flight, bool names_suspects, WindowTry tried) {
    socket_.hold_a_window_of_replies();
    Window window;
    window.requests = requests;
    window.count = count;
    window.names_suspects = names_suspects;
    window.tried = tried;
    window.result.answered = run_window(&window, values, requests_in_flight);
    if (window.result.answered < count) {
        window.result.error = errno;
    }
    return window.result;
}

// After a loss found early: the requests sent after the lost one are still answered, as fast
// as the device gets through them. Their replies are passed over here, so that they do not meet
// the next try's requests: up to the reply to a probe sent now (a fence: the device answers it
// after all of them; 10 ms of quiet when that is lost too), then, while replies are still owed,
// until none came for a while. A loss found from the order may be a reply held back on the way,
// overtaken by the later ones: it is owed too (read-backs look alike: in the next try it could
// stand in for another). Every request sent has its reply counted but the lost one's (when a
// read-back reply was lost, the next unit's came before the loss showed); how many of the later
// ones never came tells whether the loss was alone.
void Link::drain_abandoned_tail(Window* window) {
    int fences = window->outstanding_probe != 0 ? 2 : 1;
    uint8_t datagram[DATAGRAM_CAPACITY];
    send_probe_read(read_request(matcher_.probe_register()));
    matcher_.note_fence_sent();
    int overtaken = window->result.loss == Verdict::lost_in_order ? 1 : 0;
    int owed = window->sent - window->replies - 1 + overtaken;
    int64_t quiet = std::max(matcher_.round_trip().loss_delay(), SETTLE_NANOSECONDS / 10);
    for (;;) {
        int64_t wait = fences > 0 ? SETTLE_NANOSECONDS : quiet;
        if ((fences == 0 && owed <= 0) || !socket_.wait(monotonic_nanoseconds() + wait)) break;
        ssize_t size = socket_.take_waiting(datagram, sizeof datagram);
        if (size < 0) continue;
        trace_.stray(datagram, size);
        if (matcher_.is_probe_reply(datagram, size)) {
            if (fences > 0) --fences;
            continue;
        }
        matcher_.pass_over(datagram, size, window, &window->result.signs);
        --owed;
    }
    window->result.later_lost = owed - overtaken > 0 ? owed - overtaken : 0;
}

// Sends while fewer than `requests_in_flight` await replies, then takes the reply to the
// oldest; stops at the first request that was not sent, answered or accepted (errno says why).
int Link::run_window(Window* window, uint8_t (*values)[8], int requests_in_flight) {
    if (requests_in_flight > MAX_REQUESTS_IN_FLIGHT) requests_in_flight = MAX_REQUESTS_IN_FLIGHT;
    ReplySigns* signs = &window->result.signs;
    drain(window, signs);
    while (window->answered < window->count) {
        while (window->sent < window->count &&
               window->sent - window->answered < requests_in_flight) {
            const RegisterRequest& request = window->requests[window->sent];
            uint8_t datagram[READ_REQUEST_SIZE];
            window->record(window->sent) = {&request, monotonic_nanoseconds(), Verdict::awaiting};
            if (socket_.send(datagram, encode_request(request, datagram)) != 0) {
                window->record(window->sent).verdict = Verdict::not_sent;
                return window->answered;
            }
            ++window->sent;
        }
        int index = window->answered;
        PendingRequest& awaited = window->record(index);
        uint8_t reply[DATAGRAM_CAPACITY] = {};
        Verdict loss = Verdict::no_reply;
        ssize_t size =
            receive_reply(*awaited.request, reply, sizeof reply, 0, window, signs, &loss);
        if (size < 0) matcher_.note_window_lost(window);
        if (size < 0 && loss != Verdict::no_reply) {
            int error = errno;
            trace_.loss(*awaited.request, loss == Verdict::lost_in_order, awaited.sent_at);
            awaited.verdict = loss;
            window->result.loss = loss;
            drain_abandoned_tail(window);
            errno = error;
            return index;
        }
        trace_.exchange(*awaited.request, reply, size, awaited.sent_at);
        awaited.verdict =
            size < 0 ? Verdict::no_reply : matcher_.accept(*awaited.request, reply, size, signs);
        if (awaited.verdict != Verdict::answered) {
            if (size >= 0) errno = error_of(awaited.verdict);
            return index;
        }
        window->last_arrival = monotonic_nanoseconds();
        matcher_.note_reply_taken(window, window->last_arrival - awaited.sent_at);
        if (awaited.request->operation == REG_READ) {
            memcpy(values[index], reply + 4, REG_VALUE_SIZE);
            window->last_read = index;
            // Taken after a later write's reply (its own unit's reply lost on the way): the
            // later read's reply, most likely.
            bool named = matcher_.read_doubtful() || window->later_reply_passed_over;
            if (named) window->name_suspect(index, window->later_reply_passed_over);
            window->last_read_named = named;
            matcher_.note_read_taken(window, named, signs);
            window->later_reply_passed_over = false;
        }
        ++window->answered;
    }
    return window->answered;
}

int Link::settle_late_replies() {
    if (!matcher_.echoes()) return 0;
    ReplySigns signs;
    int64_t deadline = monotonic_nanoseconds() + SETTLE_NANOSECONDS;
    uint8_t datagram[DATAGRAM_CAPACITY];
    while (socket_.wait(deadline)) {
        ssize_t size = socket_.take_waiting(datagram, sizeof datagram);
        if (size >= 0) pass_over(datagram, size, nullptr, &signs);
    }
    return signs.late == 0 ? 0 : -1;
}
