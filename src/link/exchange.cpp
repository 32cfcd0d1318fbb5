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
static_assert(HeldReplies::DATAGRAM_SIZE == DATAGRAM_CAPACITY);

int error_of(Verdict verdict) {
    return verdict == Verdict::refused ? ECONNREFUSED : EPROTO;
}

}  // namespace

int Link::open(const char* ip_text, int32_t port) {
    if (socket_.open(ip_text, port) != 0) return -1;
    matcher_ = ReplyMatcher();
    window_size_ = WindowSize();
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

void HeldReplies::hold(const uint8_t* datagram, ssize_t size) {
    if (held_ == CAPACITY || size > DATAGRAM_SIZE) {
        overflowed_ = true;
        return;
    }
    memcpy(held_bytes_[held_], datagram, size);
    held_sizes_[held_++] = static_cast<int16_t>(size);
}

void HeldReplies::forget_held() {
    held_ = 0;
    overflowed_ = false;
}

bool HeldReplies::can_offer_again() const {
    return !overflowed_ && held_ + waiting() <= CAPACITY;
}

void HeldReplies::offer_again() {
    int waiting_before = waiting();
    memmove(replay_bytes_[held_], replay_bytes_[replay_next_], waiting_before * DATAGRAM_SIZE);
    memmove(replay_sizes_ + held_, replay_sizes_ + replay_next_, waiting_before * sizeof(int16_t));
    memcpy(replay_bytes_, held_bytes_, held_ * DATAGRAM_SIZE);
    memcpy(replay_sizes_, held_sizes_, held_ * sizeof(int16_t));
    replay_ = held_ + waiting_before;
    replay_next_ = 0;
    held_ = 0;
}

ssize_t HeldReplies::next(uint8_t* datagram, int capacity) {
    if (replay_next_ == replay_) return -1;
    int size = std::min<int>(replay_sizes_[replay_next_], capacity);
    memcpy(datagram, replay_bytes_[replay_next_], size);
    if (++replay_next_ == replay_) replay_ = replay_next_ = 0;
    return size;
}

// The next datagram for an awaited request: one passed over before and offered again, or one
// from the socket by the deadline. In a window the matcher sets the deadline as replies to later
// requests come, and may count the request lost before its second (*loss says how: by the order
// or on its timer; no_reply is a plain time-out).
ssize_t Link::next_datagram(uint8_t* datagram, int capacity, int64_t deadline, Window* window,
                            bool spin, Verdict* loss, bool* offered_again) {
    *offered_again = window != nullptr && held_.waiting() > 0;
    if (*offered_again) return held_.next(datagram, capacity);
    if (window != nullptr) deadline = matcher_.loss_deadline(*window);
    ssize_t size = socket_.receive(datagram, capacity, deadline, spin);
    if (size < 0 && errno == ETIMEDOUT) {
        if (window != nullptr) {
            *loss = matcher_.time_out(*window);
        } else {
            matcher_.note_silence();
        }
    }
    return size;
}

// Receives the reply to `request`; a datagram the matcher does not take for it is passed over
// (and in a window held, in case the request is found lost) and the wait goes on.
ssize_t Link::receive_reply(const RegisterRequest& request, uint8_t* reply, int capacity,
                            int64_t deadline, Window* window, ReplySigns* signs, Verdict* loss) {
    bool spin = socket_.spin_wanted();
    for (;;) {
        bool offered_again;
        ssize_t size = next_datagram(reply, capacity, deadline, window, spin, loss, &offered_again);
        if (size < 0) return size;
        bool look_alike = window != nullptr && matcher_.later_look_alike(*window, reply, size);
        if (!look_alike && matcher_.takes(request, reply, size)) return size;
        matcher_.pass_over_awaiting(reply, size, window, signs);
        if (!offered_again) trace_.stray(reply, size);
        if (window != nullptr) {
            held_.hold(reply, size);
            if (matcher_.lost_in_order(*window)) {
                *loss = Verdict::lost_in_order;
                errno = ETIMEDOUT;
                return -1;
            }
        }
        spin = false;
    }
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
    if (tried.unit_requests > 0 && !window.units_go_again()) {
        // Too long for its units to go again within it: a loss ends it, as ever.
        window.tried.unit_requests = 0;
        window.tried.first_try = tried.first_attempt == 1;
        if (tried.tries > 1) {
            window.tried.full_wait_requests =
                tried.first_attempt < tried.tries ? 0 : tried.unit_requests;
        }
    }
    if (window.units_go_again()) {
        int units = (count + tried.unit_requests - 1) / tried.unit_requests;
        memset(window.unit_attempt, 1, units);
        window.unit_attempt[0] = static_cast<uint8_t>(tried.first_attempt);
        memset(window.taken, 0, count);
    }
    socket_.take_in_batches(true);
    window.result.answered = run_window(&window, values, requests_in_flight);
    if (window.result.answered < count) {
        window.result.error = errno;
    }
    socket_.take_in_batches(false);
    return window.result;
}

// After a loss that ends the window: the requests sent after the lost one are still answered,
// as fast as the device gets through them. Their replies are passed over here until all have
// come or none came for a while (one of them lost too), so that they do not meet the next try's
// requests.
void Link::drain_abandoned_tail(Window* window) {
    int outstanding =
        window->sent - window->answered - 1 - window->passed_awaiting - held_.waiting();
    held_.clear();
    int64_t quiet = matcher_.round_trip().loss_delay();
    if (quiet == 0) quiet = SETTLE_NANOSECONDS;
    int64_t last_sent = window->record(window->sent - 1).sent_at;
    int64_t deadline = last_sent + quiet;
    uint8_t datagram[DATAGRAM_CAPACITY];
    while (outstanding > 0 && socket_.wait(std::max(deadline, monotonic_nanoseconds() + quiet))) {
        ssize_t size = socket_.take_waiting(datagram, sizeof datagram);
        if (size < 0) continue;
        pass_over(datagram, size, window, &window->result.signs);
        --outstanding;
    }
}

// The requests of the window, from the first, that were answered and accepted.
int Link::leading_answered(const Window& window) {
    if (!window.units_go_again() || window.resent == 0) return window.answered;
    int leading = 0;
    while (leading < window.count && window.taken[leading]) ++leading;
    return leading;
}

// Sends while fewer than the window's size await replies, in one system call; -1 with errno
// when a send failed.
int Link::send_room(Window* window, int requests_in_flight) {
    int room = requests_in_flight;
    if (window->units_go_again()) {
        int unit_requests = window->tried.unit_requests;
        room = window_size_.units(std::max(1, requests_in_flight / unit_requests)) * unit_requests;
    }
    uint8_t datagrams[MAX_REQUESTS_IN_FLIGHT][UdpSocket::DATAGRAM_ROOM];
    int sizes[MAX_REQUESTS_IN_FLIGHT];
    int first = window->sent;
    int count = 0;
    int64_t now = monotonic_nanoseconds();
    while (first + count < window->slots() && first + count - window->answered < room) {
        const RegisterRequest& request = window->at(first + count);
        window->record(first + count) = {&request, now, Verdict::awaiting};
        sizes[count] = encode_request(request, datagrams[count]);
        ++count;
    }
    if (count == 0) return 0;
    int went = socket_.send_all(datagrams, sizes, count);
    window->sent += went;
    if (went == count) return 0;
    int error = errno;
    window->record(window->sent).verdict = Verdict::not_sent;
    window->result.attempt = window->attempt(window->answered);
    errno = error;
    return -1;
}

// A request found lost right after a read was taken: that read may have taken the lost unit's
// read-back reply (its own lost too, and the lost unit's write replies with it; read-backs look
// alike). It is named, to be read again.
void Link::name_read_before_loss(Window* window) {
    if (window->names_suspects && window->last_read >= 0 &&
        window->last_read == window->last_taken) {
        window->name_suspect(window->last_read, true);
    }
}

// A loss halves the window once a round trip: losses among the requests sent before the last
// halving are of the same episode.
void Link::window_lost(Window* window, int slot) {
    if (!window->units_go_again() || slot < recovery_end_) return;
    recovery_end_ = window->sent;
    if (window_size_.lost()) trace_.window_size(window_size_.units(window_size_.most()));
}

// The unit of the slot found lost goes again, its requests after those in flight; the rest of
// its lost try is passed by, and the datagrams passed over while the slot was awaited are
// offered to the slots after it. False when it may not (its tries, the window's room, an
// interrupt): the loss then ends the window.
bool Link::send_unit_again(Window* window, int slot, Verdict loss) {
    const int unit_requests = window->tried.unit_requests;
    if (!window->units_go_again() || !held_.can_offer_again() ||
        window->resent + unit_requests > MAX_RESENT_REQUESTS) {
        return false;
    }
    int position = window->origin(slot) % unit_requests;
    int first = window->origin(slot) - position;
    int unit = first / unit_requests;
    int attempt = window->unit_attempt[unit] + 1;
    const WindowTry& tried = window->tried;
    if (tried.announce != nullptr && !tried.announce(tried.context, first, attempt, loss)) {
        return false;
    }
    window->unit_attempt[unit] = static_cast<uint8_t>(attempt);
    for (int i = 0; i < unit_requests; ++i) {
        window->taken[first + i] = false;
        window->resent_origin[window->resent++] = static_cast<int16_t>(first + i);
    }
    window->answered = slot + unit_requests - position;
    window->sent = std::max(window->sent, window->answered);
    window->later_replies = 0;
    window->passed_awaiting = 0;
    window->reads_passed = 0;
    window->later_reply_passed_over = false;
    window->look_alike_after_later_write = false;
    held_.offer_again();
    return true;
}

void Link::take_reply(Window* window, int slot, const uint8_t* reply, uint8_t (*values)[8]) {
    const RegisterRequest& request = window->at(slot);
    int origin = window->origin(slot);
    matcher_.note_reply_taken(window, monotonic_nanoseconds() - window->record(slot).sent_at);
    held_.forget_held();
    window->last_taken = slot;
    if (request.operation == REG_READ) {
        memcpy(values[origin], reply + 4, REG_VALUE_SIZE);
        window->last_read = slot;
        // Taken after a later write's reply (its own unit's reply lost on the way): the
        // later read's reply, most likely.
        if (matcher_.read_doubtful() || window->later_reply_passed_over) {
            window->name_suspect(slot, window->later_reply_passed_over);
        }
        window->later_reply_passed_over = false;
    }
    if (window->units_go_again()) {
        window->taken[origin] = true;
        int unit_requests = window->tried.unit_requests;
        if (origin % unit_requests == unit_requests - 1 && window_size_.confirmed()) {
            trace_.window_size(window_size_.units(window_size_.most()));
        }
    }
    ++window->answered;
}

// Sends while the window has room, then takes the reply to the oldest request awaited; a unit
// found lost from the reply order goes again within the window while it may. Stops at a
// request that was not sent, answered or accepted (errno says why).
int Link::run_window(Window* window, uint8_t (*values)[8], int requests_in_flight) {
    if (requests_in_flight > MAX_REQUESTS_IN_FLIGHT) requests_in_flight = MAX_REQUESTS_IN_FLIGHT;
    ReplySigns* signs = &window->result.signs;
    held_.clear();
    recovery_end_ = 0;
    drain(window, signs);
    while (window->answered < window->slots()) {
        if (send_room(window, requests_in_flight) != 0) return leading_answered(*window);
        int slot = window->answered;
        PendingRequest& awaited = window->record(slot);
        const RegisterRequest& request = window->at(slot);
        uint8_t reply[DATAGRAM_CAPACITY] = {};
        Verdict loss = Verdict::no_reply;
        ssize_t size = receive_reply(request, reply, sizeof reply, 0, window, signs, &loss);
        if (size < 0 && loss != Verdict::no_reply) {
            int error = errno;
            trace_.loss(request, loss == Verdict::lost_in_order, awaited.sent_at);
            awaited.verdict = loss;
            name_read_before_loss(window);
            window_lost(window, slot);
            if (loss == Verdict::lost_in_order && send_unit_again(window, slot, loss)) continue;
            window->result.loss = loss;
            window->result.attempt = window->attempt(slot);
            drain_abandoned_tail(window);
            errno = error;
            return leading_answered(*window);
        }
        trace_.exchange(request, reply, size, awaited.sent_at);
        awaited.verdict =
            size < 0 ? Verdict::no_reply : matcher_.accept(request, reply, size, signs);
        if (awaited.verdict != Verdict::answered) {
            if (size >= 0) errno = error_of(awaited.verdict);
            window->result.attempt = window->attempt(slot);
            return leading_answered(*window);
        }
        take_reply(window, slot, reply, values);
    }
    held_.clear();
    return window->count;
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
