#include "link/udp_link.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/clock.h"
#include "link/console.h"
#include "link/device_map.h"

int sockfd = -1;
sockaddr_in servaddr;

namespace {

constexpr int64_t REPLY_TIMEOUT_NANOSECONDS = NANOSECONDS_PER_SECOND;

// A device on a fast link answers within tens of microseconds: waiting that long on the
// socket without sleeping saves the wake-up of a blocked process on every exchange.
#ifndef ZARVIK_REPLY_SPIN_US
#define ZARVIK_REPLY_SPIN_US 60
#endif
constexpr int64_t REPLY_SPIN_NANOSECONDS = ZARVIK_REPLY_SPIN_US * 1000LL;

// On a LAN the replies take longer than the spin: spinning then only burns a core and wakes
// the tool later than a plain blocking wait would. Each reply that came within the spin earns
// a credit, each that did not costs one; without credit the tool blocks at once and spins
// only on every 64th exchange, to notice when replies get fast again.
constexpr int SPIN_CREDIT_MAX = 16;
constexpr unsigned SPIN_PROBE_INTERVAL = 64;
int spin_credit = SPIN_CREDIT_MAX;
unsigned exchanges_without_spin = 0;

// The largest datagram taken in; a longer one is cut, as a reply longer than its request is.
constexpr int DATAGRAM_CAPACITY = READ_REQUEST_SIZE;

// The echo: learnt from the first accepted replies. A device that echoes answers with the
// request's operation byte and register address, and a write's value: three such replies, a
// read among them, make it so. Two replies that do not echo settle that it does not; one is
// let pass, as a late reply among the first ones.
enum class Echo { unknown, present, absent };
constexpr int ECHOED_REPLIES_TO_LEARN = 3;
constexpr int PLAIN_REPLIES_TO_LEARN = 2;
Echo echo = Echo::unknown;
int echoed_replies = 0;
int plain_replies = 0;
bool echoed_a_read = false;

// A read reply too many: the device answers in order, so the true reply to a read that took a
// late one for its own comes right after it, before any other reply is taken. Counted, and in
// a window of requests in flight the read is named, so that it can be read again.
unsigned long surplus_reads = 0;
uint8_t last_read_value[REG_VALUE_SIZE] = {};
bool read_taken_last = false;  // no reply taken since the last read's
int window_last_read = -1;     // that read's index in the window in flight, -1 outside one
SuspectReads* window_suspects = nullptr;

// The window in flight (none outside one): its requests, how many are answered and sent.
const RegisterRequest* window_requests = nullptr;
int window_answered = 0;
int window_sent = 0;
bool later_reply_passed_over = false;  // since the window's last read was taken

// A reply standing in for a lost one, with nothing one too many to show it: a copy of an earlier
// read-back reply (they look alike), or the true reply to a read-back whose transaction start
// was lost (a copy of an earlier start's reply stood in for that), which carries the bytes of
// the transaction before. Either way its value is one read shortly before. For a while after
// the network has lost, delayed or copied a datagram, a read taken with such a value is
// doubtful; a network that never misbehaves costs no read again, and one that did so once long
// ago does not make every erased word of a dump be read twice.
constexpr int RECENT_READS = 256;
constexpr int READS_IN_DOUBT = 4096;  // after a sign of misbehaviour
uint64_t recent_read_values[RECENT_READS];
// How many of the ring hold a value (the next slot is recent_reads % RECENT_READS).
int recent_reads = 0;
int reads_in_doubt = 0;      // left to be taken before values read recently pass again
bool read_doubtful = false;  // the read taken last
unsigned long doubtful_reads = 0;
unsigned long reads_passed_over = 0;  // see read_replies_passed_over

bool trace_on = false;
int64_t greeted_at = 0;

int set_timeout(int option) {
    timeval one_second = {1, 0};
    return setsockopt(sockfd, SOL_SOCKET, option, &one_second, sizeof one_second);
}

// Only the device may answer: the kernel then drops datagrams from any other sender.
void connect_to_device() {
    connect(sockfd, reinterpret_cast<const sockaddr*>(&servaddr), sizeof servaddr);
}

// A failed exchange leaves errno saying why, for the callers that name the system's reason.
int failed_with(int error) {
    errno = error;
    return -1;
}

int encode(const RegisterRequest& request, uint8_t* datagram) {
    int size = request.operation == REG_READ ? READ_REQUEST_SIZE : WRITE_REQUEST_SIZE;
    memset(datagram, 0, size);
    datagram[0] = request.operation;
    datagram[2] = static_cast<uint8_t>(request.address >> 8);
    datagram[3] = static_cast<uint8_t>(request.address);
    if (request.operation == REG_WRITE) memcpy(datagram + 4, request.value, REG_VALUE_SIZE);
    return size;
}

bool echoes(const uint8_t* reply, ssize_t size, const RegisterRequest& request) {
    if (size < 4 || reply[0] != request.operation || reply[2] != (request.address >> 8) ||
        reply[3] != (request.address & 0xFF)) {
        return false;
    }
    // A refused write carries no value to echo.
    return request.operation == REG_READ || reply[1] != ACK_MARK ||
           (size >= 4 + REG_VALUE_SIZE && memcmp(reply + 4, request.value, REG_VALUE_SIZE) == 0);
}

bool is_read_reply(const uint8_t* datagram, ssize_t size) {
    return size >= 4 + REG_VALUE_SIZE && datagram[0] == REG_READ;
}

void learn_echo(const uint8_t* reply, ssize_t size, const RegisterRequest& request) {
    if (echo != Echo::unknown) return;
    if (!echoes(reply, size, request)) {
        if (++plain_replies >= PLAIN_REPLIES_TO_LEARN) echo = Echo::absent;
        return;
    }
    echoed_a_read |= request.operation == REG_READ;
    if (++echoed_replies >= ECHOED_REPLIES_TO_LEARN && echoed_a_read) echo = Echo::present;
}

double microseconds_between(int64_t from, int64_t to) {
    return static_cast<double>(to - from) / 1000.0;
}

void trace_bytes(char* text, size_t capacity, const uint8_t* bytes, int count) {
    size_t used = 0;
    for (int i = 0; i < count && used + 3 < capacity; ++i) {
        used += snprintf(text + used, capacity - used, " %02x", bytes[i]);
    }
}

void trace_exchange(const RegisterRequest& request, const uint8_t* reply, ssize_t size,
                    int64_t sent_at) {
    int64_t now = monotonic_nanoseconds();
    char value[3 * REG_VALUE_SIZE + 1] = "";
    const uint8_t* shown = request.operation == REG_WRITE ? request.value : reply + 4;
    if (request.operation == REG_WRITE || size >= 4 + REG_VALUE_SIZE) {
        trace_bytes(value, sizeof value, shown, REG_VALUE_SIZE);
    }
    char outcome[24];
    if (size < 0) {
        snprintf(outcome, sizeof outcome, "time-out");
    } else {
        snprintf(outcome, sizeof outcome, "mark %02x", size > 1 ? reply[1] : 0);
    }
    console_note("trace %10.6f %-5s 0x%04x%s %s %.0f us",
                 microseconds_between(greeted_at, now) / 1e6,
                 request.operation == REG_READ ? "read" : "write", request.address, value, outcome,
                 microseconds_between(sent_at, now));
}

void name_suspect(int read_index, bool passed_over) {
    if (window_suspects == nullptr) return;
    if (window_suspects->count < SuspectReads::CAPACITY) {
        window_suspects->indexes[window_suspects->count] = read_index;
        window_suspects->passed_over[window_suspects->count] = passed_over;
    }
    ++window_suspects->count;  // beyond the capacity: the reader cannot know them all
}

uint64_t read_value_of(const uint8_t* value) {
    uint64_t bits;
    memcpy(&bits, value, sizeof bits);
    return bits;
}

bool read_recently(const uint8_t* value) {
    uint64_t bits = read_value_of(value);
    int held = recent_reads < RECENT_READS ? recent_reads : RECENT_READS;
    for (int i = 0; i < held; ++i) {
        if (recent_read_values[i] == bits) return true;
    }
    return false;
}

void remember_read(const uint8_t* value) {
    recent_read_values[recent_reads % RECENT_READS] = read_value_of(value);
    if (++recent_reads == 2 * RECENT_READS) recent_reads = RECENT_READS;
}

// A read reply passed over right after a read was taken, with another value: the true reply
// to that read, which then took a late one for its own, or a copy of an earlier reply. A value
// not read shortly before is a reply one too many: counted, and named in a window. One read
// shortly before may be either. In a window that read is named, to be read again until two
// reads agree; one at a time, a read in doubt is read again anyway (see doubtful_read_replies),
// and for one that is not, it counts as one too many.
void note_read_passed_over(const uint8_t* value) {
    if (!read_taken_last || memcmp(value, last_read_value, REG_VALUE_SIZE) == 0) return;
    ++reads_passed_over;
    bool in_window = window_suspects != nullptr;
    bool one_too_many = !read_recently(value) || (!in_window && !read_doubtful);
    if (one_too_many) {
        ++surplus_reads;
        read_taken_last = false;
    }
    if (!in_window || window_last_read < 0) return;
    name_suspect(window_last_read, true);
    if (one_too_many) ++window_suspects->named_late;
}

// A datagram that no waiting request takes: a late reply, a duplicate or a stray.
void pass_over(const uint8_t* datagram, ssize_t size) {
    bool read_reply = is_read_reply(datagram, size);
    if (echo == Echo::present) {
        reads_in_doubt = READS_IN_DOUBT;
        if (read_reply) note_read_passed_over(datagram + 4);
    }
    if (read_reply) remember_read(datagram + 4);
    if (trace_on) {
        char bytes[3 * 12 + 1] = "";
        trace_bytes(bytes, sizeof bytes, datagram, size < 12 ? static_cast<int>(size) : 12);
        console_note("trace %10.6f stray %d bytes%s passed over",
                     microseconds_between(greeted_at, monotonic_nanoseconds()) / 1e6,
                     static_cast<int>(size), bytes);
    }
}

// Datagrams already waiting before a request are late replies or duplicates: passed over.
void discard_waiting_datagrams() {
    uint8_t scrap[DATAGRAM_CAPACITY];
    for (;;) {
        ssize_t size = recv(sockfd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (size >= 0) {
            pass_over(scrap, size);
        } else if (errno != EINTR) {
            return;
        }
    }
}

int send_request(const RegisterRequest& request) {
    uint8_t datagram[READ_REQUEST_SIZE];
    int size = encode(request, datagram);
    ssize_t sent;
    do {
        sent = send(sockfd, datagram, size, 0);
    } while (sent < 0 && errno == EINTR);
    return sent == size ? 0 : -1;
}

// Waits for the socket until the deadline; a wait cut short by a signal, or by the process
// being stopped and continued, waits again for the rest.
// Past the deadline the socket gets one last look: a process stopped for longer than the
// time-out finds the reply that came meanwhile waiting for it.
bool wait_for_datagram(int64_t deadline) {
    for (;;) {
        int64_t left = deadline - monotonic_nanoseconds();
        if (left < 0) left = 0;
        timespec wait = {static_cast<time_t>(left / NANOSECONDS_PER_SECOND),
                         static_cast<long>(left % NANOSECONDS_PER_SECOND)};
        pollfd socket_ready = {sockfd, POLLIN, 0};
        int ready = ppoll(&socket_ready, 1, &wait, nullptr);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (ready == 0 && left == 0) return false;
    }
}

bool spin_wanted() {
    if (spin_credit > 0) return true;
    if (++exchanges_without_spin < SPIN_PROBE_INTERVAL) return false;
    exchanges_without_spin = 0;
    return true;
}

// Receives one datagram (a longer one is cut) by the deadline; returns its size, or -1 with
// errno ETIMEDOUT when none came.
ssize_t receive_datagram(uint8_t* datagram, int capacity, int64_t deadline, bool spin) {
    if (spin) {
        int64_t spin_end = monotonic_nanoseconds() + REPLY_SPIN_NANOSECONDS;
        do {
            ssize_t size = recv(sockfd, datagram, capacity, MSG_DONTWAIT);
            if (size >= 0) {
                if (spin_credit < SPIN_CREDIT_MAX) ++spin_credit;
                return size;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        } while (monotonic_nanoseconds() < spin_end);
        if (spin_credit > 0) --spin_credit;
    }
    for (;;) {
        if (!wait_for_datagram(deadline)) return failed_with(ETIMEDOUT);
        ssize_t size = recv(sockfd, datagram, capacity, MSG_DONTWAIT);
        if (size >= 0) return size;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
}

// Whether a datagram is taken for the reply to `request`. While the echo is still being learnt,
// one that echoes the request before (a late reply or a duplicate) is passed over already.
constexpr RegisterRequest NO_REQUEST = {0xFF, 0, {}};  // no reply echoes operation 0xFF
RegisterRequest previous_request = NO_REQUEST;

bool taken_for(const RegisterRequest& request, const uint8_t* reply, ssize_t size) {
    if (echo == Echo::present) return echoes(reply, size, request);
    if (echo == Echo::absent || echoes(reply, size, request)) return true;
    return !echoes(reply, size, previous_request);
}

// In a window: whether a datagram is the accepted reply to a write sent after the one awaited
// and like none answered before it (so not a copy of an earlier reply). The device answers in
// order: the awaited reply is lost, and a read-back reply that comes next is a later read's,
// which looks like the awaited one's.
bool answers_a_later_write(const uint8_t* datagram, ssize_t size) {
    if (window_requests == nullptr || size < 4 || datagram[1] != ACK_MARK) return false;
    for (int later = window_answered + 1; later < window_sent; ++later) {
        if (window_requests[later].operation != REG_WRITE ||
            !echoes(datagram, size, window_requests[later])) {
            continue;
        }
        bool like_an_earlier = false;
        for (int earlier = 0; earlier < window_answered && !like_an_earlier; ++earlier) {
            like_an_earlier = echoes(datagram, size, window_requests[earlier]);
        }
        if (!like_an_earlier) return true;
    }
    return false;
}

// Receives the reply to `request` by the deadline. Once the device is known to echo, a
// datagram that does not echo this request is passed over and the wait goes on.
ssize_t receive_reply(const RegisterRequest& request, uint8_t* reply, int capacity,
                      int64_t deadline) {
    bool spin = spin_wanted();
    for (;;) {
        ssize_t size = receive_datagram(reply, capacity, deadline, spin);
        if (size < 0 && errno == ETIMEDOUT) reads_in_doubt = READS_IN_DOUBT;
        if (size < 0 || taken_for(request, reply, size)) return size;
        if (answers_a_later_write(reply, size)) later_reply_passed_over = true;
        pass_over(reply, size);
        spin = false;
    }
}

// A reply is accepted when the device marked it so; a read reply must also carry the value.
int check_reply(const RegisterRequest& request, const uint8_t* reply, ssize_t size) {
    if (reply[1] != ACK_MARK) return failed_with(ECONNREFUSED);
    if (request.operation == REG_READ) {
        if (size < 4 + REG_VALUE_SIZE) return failed_with(EPROTO);
        memcpy(last_read_value, reply + 4, REG_VALUE_SIZE);
        read_doubtful = echo == Echo::present && reads_in_doubt > 0 && read_recently(reply + 4);
        if (reads_in_doubt > 0) --reads_in_doubt;
        if (read_doubtful) ++doubtful_reads;
        remember_read(reply + 4);
    }
    read_taken_last = request.operation == REG_READ;
    learn_echo(reply, size, request);
    previous_request = request;
    return 0;
}

// One request out, one reply in. Returns the reply's size, or -1 when the send failed
// (*send_failed set) or no reply came.
ssize_t exchange(const RegisterRequest& request, uint8_t* reply, int reply_capacity,
                 bool* send_failed) {
    discard_waiting_datagrams();
    int64_t sent_at = monotonic_nanoseconds();
    *send_failed = send_request(request) != 0;
    if (*send_failed) return -1;
    ssize_t size =
        receive_reply(request, reply, reply_capacity, sent_at + REPLY_TIMEOUT_NANOSECONDS);
    if (trace_on) {
        int error = errno;
        trace_exchange(request, reply, size, sent_at);
        errno = error;
    }
    return size;
}

bool answers_greeting(const uint8_t* answer) {
    return memcmp(answer + HELLO_ANSWER_OFFSET, HELLO_ANSWER, HELLO_ANSWER_LENGTH) == 0;
}

// Waits out the greeting's second for an answer; any other datagram that arrives meanwhile
// (a stray from another program) is passed over.
bool receive_greeting_answer() {
    int64_t deadline = monotonic_nanoseconds() + REPLY_TIMEOUT_NANOSECONDS;
    while (wait_for_datagram(deadline)) {
        uint8_t answer[HELLO_SIZE] = {};
        sockaddr_in sender;
        socklen_t sender_size = sizeof sender;
        if (recvfrom(sockfd, answer, sizeof answer, MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&sender), &sender_size) >= 0 &&
            answers_greeting(answer)) {
            servaddr = sender;
            return true;
        }
    }
    return false;
}

}  // namespace

RegisterRequest read_request(int address) {
    return RegisterRequest{REG_READ, static_cast<uint16_t>(address), {}};
}

RegisterRequest write_request(int address, const uint8_t value[8]) {
    RegisterRequest request{REG_WRITE, static_cast<uint16_t>(address), {}};
    memcpy(request.value, value, REG_VALUE_SIZE);
    return request;
}

int open_link(const char* server_ip_text, int32_t server_port) {
    sockfd = socket(AF_INET, SOCK_DGRAM, 0);
    if (sockfd < 0) {
        puts("creat socket failed");
        return -1;
    }
    if (set_timeout(SO_RCVTIMEO) < 0) {
        puts("fail to setsockopt");
        return -1;
    }
    if (set_timeout(SO_SNDTIMEO) < 0) {
        puts("fail to  setsockopt");
        return -1;
    }
    memset(&servaddr, 0, sizeof servaddr);
    servaddr.sin_family = AF_INET;
    servaddr.sin_port = htons(static_cast<uint16_t>(server_port));
    servaddr.sin_addr.s_addr = inet_addr(server_ip_text);
    echo = Echo::unknown;
    echoed_replies = 0;
    plain_replies = 0;
    echoed_a_read = false;
    previous_request = NO_REQUEST;
    spin_credit = SPIN_CREDIT_MAX;
    reads_in_doubt = 0;
    recent_reads = 0;
    return 0;
}

int greet_device() {
    sendto(sockfd, HELLO_TEXT, HELLO_SIZE, 0, reinterpret_cast<const sockaddr*>(&servaddr),
           sizeof servaddr);
    if (!receive_greeting_answer()) {
        puts("connect failed,check your server ip and port!");
        return -1;
    }
    puts("connect success!");
    greeted_at = monotonic_nanoseconds();
    connect_to_device();
    return 0;
}

void move_link(in_addr_t address, uint16_t port) {
    servaddr.sin_addr.s_addr = address;
    servaddr.sin_port = htons(port);
    connect_to_device();
}

void close_link() {
    if (sockfd >= 0) close(sockfd);
    sockfd = -1;
}

int rdReg64(int address, uint8_t value[8]) {
    RegisterRequest request = read_request(address);
    uint8_t reply[READ_REQUEST_SIZE] = {};
    bool send_failed;
    ssize_t size = exchange(request, reply, sizeof reply, &send_failed);
    if (size < 0) return -1;
    memcpy(value, reply + 4, REG_VALUE_SIZE);
    // A reply cut before its value's end carries no value, whatever its mark says.
    return check_reply(request, reply, size);
}

int wrReg64(int address, const uint8_t value[8]) {
    RegisterRequest request = write_request(address, value);
    uint8_t reply[WRITE_REQUEST_SIZE] = {};
    bool send_failed;
    ssize_t size = exchange(request, reply, sizeof reply, &send_failed);
    if (size < 0) {
        int error = errno;
        if (!send_failed) console_puts("WRReg64: recvfrom is fail!");
        return failed_with(error);
    }
    return check_reply(request, reply, size);
}

bool device_echoes() {
    return echo == Echo::present;
}

bool device_echo_known() {
    return echo != Echo::unknown;
}

namespace {

int exchange_window(const RegisterRequest* requests, uint8_t (*values)[8], int count,
                    int in_flight);

// A window's replies may all arrive while the tool is not reading: the socket must hold them.
void hold_a_window_of_replies() {
    constexpr int WINDOW_RECEIVE_BUFFER = 1 << 20;
    static int enlarged_socket = -1;
    if (enlarged_socket == sockfd) return;
    int size = WINDOW_RECEIVE_BUFFER;
    setsockopt(sockfd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    enlarged_socket = sockfd;
}

}  // namespace

int exchange_in_flight(const RegisterRequest* requests, uint8_t (*values)[8], int count,
                       int in_flight, SuspectReads* suspects) {
    hold_a_window_of_replies();
    if (suspects != nullptr) {  // passed_over[i] is written with indexes[i]
        suspects->count = 0;
        suspects->named_late = 0;
    }
    window_suspects = suspects;
    window_last_read = -1;
    window_requests = requests;
    later_reply_passed_over = false;
    int answered = exchange_window(requests, values, count, in_flight);
    window_requests = nullptr;
    window_suspects = nullptr;
    window_last_read = -1;
    return answered;
}

namespace {

int exchange_window(const RegisterRequest* requests, uint8_t (*values)[8], int count,
                    int in_flight) {
    constexpr int MAX_IN_FLIGHT = 256;
    int64_t sent_at[MAX_IN_FLIGHT];
    if (in_flight > MAX_IN_FLIGHT) in_flight = MAX_IN_FLIGHT;
    discard_waiting_datagrams();
    int answered = 0;
    int sent = 0;
    while (answered < count) {
        while (sent < count && sent - answered < in_flight) {
            sent_at[sent % MAX_IN_FLIGHT] = monotonic_nanoseconds();
            if (send_request(requests[sent]) != 0) return answered;
            ++sent;
        }
        const RegisterRequest& awaited = requests[answered];
        int64_t awaited_since = sent_at[answered % MAX_IN_FLIGHT];
        window_answered = answered;
        window_sent = sent;
        uint8_t reply[DATAGRAM_CAPACITY] = {};
        ssize_t size =
            receive_reply(awaited, reply, sizeof reply, awaited_since + REPLY_TIMEOUT_NANOSECONDS);
        if (trace_on) trace_exchange(awaited, reply, size, awaited_since);
        if (size < 0) return answered;
        if (check_reply(awaited, reply, size) != 0) return answered;
        if (awaited.operation == REG_READ) {
            memcpy(values[answered], reply + 4, REG_VALUE_SIZE);
            window_last_read = answered;
            // Taken after a later write's reply (its own unit's reply lost on the way): the
            // later read's reply, most likely.
            if (read_doubtful || later_reply_passed_over) {
                name_suspect(answered, later_reply_passed_over);
            }
            later_reply_passed_over = false;
        }
        ++answered;
    }
    return answered;
}

}  // namespace

int settle_late_replies() {
    // Longer than a LAN's round trip and a duplicate's lag behind its original.
    constexpr int64_t SETTLE_NANOSECONDS = 10000000;
    if (echo != Echo::present) return 0;
    unsigned long surplus = surplus_reads;
    int64_t deadline = monotonic_nanoseconds() + SETTLE_NANOSECONDS;
    uint8_t datagram[DATAGRAM_CAPACITY];
    while (wait_for_datagram(deadline)) {
        ssize_t size = recv(sockfd, datagram, sizeof datagram, MSG_DONTWAIT);
        if (size >= 0) pass_over(datagram, size);
    }
    return surplus_reads == surplus ? 0 : -1;
}

unsigned long surplus_read_replies() {
    return surplus_reads;
}

unsigned long doubtful_read_replies() {
    return doubtful_reads;
}

unsigned long read_replies_passed_over() {
    return reads_passed_over;
}

void set_link_trace(bool on) {
    trace_on = on;
}
