#include "devsim/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <queue>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>

#include "network.h"

namespace devsim {

namespace {

constexpr size_t RECEIVE_BUFFER_SIZE = 2048;  // more than any request; longer ones are cut
// A window of requests in flight is taken with one system call and answered with one. A
// request that comes alone is taken alone: asking for more costs the kernel another look at
// an empty queue, on every exchange of a tool that works one request at a time.
constexpr unsigned RECEIVE_BATCH = 64;
constexpr unsigned SEND_BATCH = 3 * RECEIVE_BATCH;  // a reply, its fault copy, the network's copy
// How long requests that came several at once mark the client as one with requests in flight.
constexpr uint64_t WINDOW_PACE_NS = 2'000'000;
// A window of requests in flight arrives back to back. The default socket buffer (about
// 200 KiB) holds only a few hundred datagrams at the kernel's size for them, and a device
// holding replies back adds the replies' share: far more than enough.
constexpr int SOCKET_BUFFER_BYTES = 4 << 20;

// Root may go beyond the system's limit (net.core.rmem_max); anyone else gets up to it.
void enlarge_socket_buffers(int fd) {
    const int size = SOCKET_BUFFER_BYTES;
    const int options[][2] = {{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}};
    for (const auto& [forced, plain] : options) {
        if (setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) != 0) {
            setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
        }
    }
}

sockaddr_in to_sockaddr(const Endpoint& at) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    std::memcpy(&address.sin_addr.s_addr, at.ip.data(), 4);
    address.sin_port = htons(at.port);
    return address;
}

Endpoint to_endpoint(const sockaddr_in& address) {
    Endpoint at;
    std::memcpy(at.ip.data(), &address.sin_addr.s_addr, 4);
    at.port = ntohs(address.sin_port);
    return at;
}

// A UDP socket bound to `at`; returns -1 and leaves errno set when that fails.
int bind_udp(const Endpoint& at, Endpoint& bound) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address = to_sockaddr(at);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    bound = to_endpoint(address);
    return fd;
}

uint64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
}

// The clock of the kernel's receive stamps (SO_TIMESTAMPNS), for the bottleneck.
uint64_t wall_ns() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
}

// When the kernel took the datagram in; the bottleneck sees the client's own pace that way,
// however late the serving thread gets to it.
uint64_t arrival_stamp_ns(const msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            return static_cast<uint64_t>(stamp.tv_sec) * 1'000'000'000u + stamp.tv_nsec;
        }
    }
    return wall_ns();
}

timespec to_timespec(uint64_t ns) {
    return timespec{static_cast<time_t>(ns / 1'000'000'000u),
                    static_cast<long>(ns % 1'000'000'000u)};
}

// A reply on its way out that must wait for its due time (network latency, a delay fault, the
// late copy of a duplicated reply).
struct HeldReply {
    uint64_t due_ns = 0;
    uint64_t order = 0;  // equal due times leave in the order they were held
    Endpoint from;       // the listening address that answers
    sockaddr_in to{};
    size_t size = 0;
    std::array<uint8_t, MAX_REPLY_SIZE> bytes{};
};

struct LeavesLater {
    bool operator()(const HeldReply& a, const HeldReply& b) const {
        return std::tie(a.due_ns, a.order) > std::tie(b.due_ns, b.order);
    }
};

// The client address packed into one word, so the flood thread can read it without a lock.
uint64_t pack(const sockaddr_in& a) {
    return static_cast<uint64_t>(a.sin_addr.s_addr) << 16 | a.sin_port;
}
sockaddr_in unpack(uint64_t packed) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = static_cast<uint32_t>(packed >> 16);
    a.sin_port = static_cast<uint16_t>(packed & 0xFFFF);
    return a;
}

const char* kind_name(RequestKind kind) {
    switch (kind) {
        case RequestKind::greeting:
            return "greeting";
        case RequestKind::read:
            return "read";
        case RequestKind::write:
            return "write";
        case RequestKind::malformed:
            return "malformed";
        case RequestKind::unanswered_stray:
            return "stray";
    }
    return "?";
}

const char* response_name(Response response) {
    switch (response) {
        case Response::ack:
            return "ack";
        case Response::nak:
            return "NAK";
        case Response::greeting:
            return "greeted";
        case Response::none:
            return "no reply";
    }
    return "?";
}

// Requests taken from a socket with one recvmmsg.
struct ReceiveBatch {
    std::array<std::array<uint8_t, RECEIVE_BUFFER_SIZE>, RECEIVE_BATCH> bytes;
    std::array<sockaddr_in, RECEIVE_BATCH> from;
    std::array<iovec, RECEIVE_BATCH> vectors;
    std::array<std::array<uint8_t, CMSG_SPACE(sizeof(timespec))>, RECEIVE_BATCH> stamps;
    std::array<mmsghdr, RECEIVE_BATCH> messages;
    unsigned taken = RECEIVE_BATCH;  // the headers the last receive may have changed

    ReceiveBatch() = default;
    ReceiveBatch(const ReceiveBatch&) = delete;  // its headers point into itself

    // The number of requests taken, up to `most` (0 when none waits).
    unsigned receive(int fd, unsigned most) {
        for (unsigned i = 0; i < taken; ++i) {
            vectors[i] = {bytes[i].data(), bytes[i].size()};
            messages[i].msg_hdr = msghdr{
                &from[i], sizeof from[i], &vectors[i], 1, stamps[i].data(), stamps[i].size(), 0};
        }
        const int got = recvmmsg(fd, messages.data(), most, MSG_DONTWAIT, nullptr);
        taken = got > 0 ? static_cast<unsigned>(got) : 0;
        return taken;
    }
    std::span<const uint8_t> request(unsigned i) const {
        return {bytes[i].data(), messages[i].msg_len};
    }
};

// Replies to send from one socket with one sendmmsg, in the order they were added.
struct SendBatch {
    std::array<std::array<uint8_t, MAX_REPLY_SIZE>, SEND_BATCH> bytes;
    std::array<sockaddr_in, SEND_BATCH> to;
    std::array<iovec, SEND_BATCH> vectors;
    std::array<mmsghdr, SEND_BATCH> messages;
    unsigned count = 0;
    int fd = -1;

    SendBatch() = default;
    SendBatch(const SendBatch&) = delete;  // its headers point into itself

    void add(int from_fd, std::span<const uint8_t> reply, const sockaddr_in& client) {
        if (count == SEND_BATCH || (count > 0 && from_fd != fd)) flush();
        fd = from_fd;
        const size_t size = std::min(reply.size(), bytes[count].size());
        std::copy_n(reply.begin(), size, bytes[count].begin());
        to[count] = client;
        vectors[count] = {bytes[count].data(), size};
        messages[count].msg_hdr =
            msghdr{&to[count], sizeof to[count], &vectors[count], 1, nullptr, 0, 0};
        ++count;
    }
    void flush() {
        if (count == 1) {  // what one reply always cost
            sendto(fd, bytes[0].data(), vectors[0].iov_len, 0,
                   reinterpret_cast<const sockaddr*>(&to[0]), sizeof to[0]);
            count = 0;
            return;
        }
        for (unsigned sent = 0; sent < count;) {
            const int now = sendmmsg(fd, messages.data() + sent, count - sent, 0);
            if (now <= 0) break;  // as with sendto: a reply the socket refuses is lost
            sent += static_cast<unsigned>(now);
        }
        count = 0;
    }
};

}  // namespace

struct Server::Impl {
    struct Listener {
        int fd;
        Endpoint at;
    };

    Impl(Device& device, ServerOptions options);
    ~Impl();

    void halt();  // stops serving and joins the threads; the sockets stay open
    void run();
    bool wait_for_datagram();
    bool serve_ready(Listener listener);  // a copy: serving may change the list
    void serve(const Listener& listener, std::span<const uint8_t> request,
               const sockaddr_in& client, uint64_t stamp_ns);
    void deliver(const Listener& listener, std::span<const uint8_t> reply, const Delivery& delivery,
                 const sockaddr_in& client, uint64_t queued_ns);
    void deliver_through_network(const Listener& listener, std::span<const uint8_t> reply,
                                 const Delivery& delivery, const sockaddr_in& client,
                                 uint64_t queued_ns);
    void pass_reply(const Listener& listener, std::span<const uint8_t> reply,
                    const sockaddr_in& client, uint64_t arrival_ns, uint64_t hold_ns,
                    bool held_back = false);
    void stamp_arrivals(int fd) const;
    std::optional<uint64_t> through_bottleneck(uint64_t stamp_ns);
    void send_due_replies(uint64_t now);
    uint64_t spin_ns(uint64_t now) const;
    void take_new_network();
    void note_loss(const char* what, const Endpoint& at, const sockaddr_in& client);
    void after_request_at(const Listener& listener);
    void move_to_eeprom_address();
    void read_stray_socket();
    bool pause_unless_stopped(uint64_t ns);
    void start_flood();
    void flood();

    Device& device;
    ServerOptions options;
    mutable std::mutex mutex;           // listeners, for the inspecting threads
    std::vector<Listener> listeners;    // [0] is the host's current address
    bool retire_old_listeners = false;  // drop the others once [0] gets a request
    int stray_fd = -1;
    Endpoint stray_at;
    int wake_fd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> last_client{0};
    std::atomic<bool> flood_running{false};
    std::thread flood_thread;

    // The network in front of the model. The serving thread works on its own copy and picks up
    // a new one when `network_changed` says so: one atomic load per request.
    mutable std::mutex network_mutex;
    NetworkImpairments network_wanted;  // as last set, under network_mutex
    std::atomic<bool> network_changed{false};
    NetworkImpairments network;  // the serving thread's copy
    bool impaired = false;       // network.any(), tested once per datagram
    std::optional<NetworkPath> path;
    std::priority_queue<HeldReply, std::vector<HeldReply>, LeavesLater> held;
    uint64_t held_so_far = 0;
    struct {
        std::atomic<uint64_t> requests_dropped{0};
        std::atomic<uint64_t> replies_dropped{0};
        std::atomic<uint64_t> replies_duplicated{0};
        std::atomic<uint64_t> replies_delayed{0};
        std::atomic<uint64_t> replies_reordered{0};
        std::atomic<uint64_t> requests_over_bottleneck{0};
    } counters;
    ReceiveBatch incoming;
    bool one_came_last = false;         // the last look at a socket found a datagram
    uint64_t window_seen_until_ns = 0;  // requests came several at once: don't spin till then
    SendBatch outgoing;

    std::thread thread;
};

Server::Impl::Impl(Device& d, ServerOptions o) : device(d), options(std::move(o)) {
    const auto ip = Endpoint::parse_ip(options.address);
    if (!ip) throw std::invalid_argument("not an IPv4 address: " + options.address);
    Endpoint bound;
    const int fd = bind_udp(Endpoint{*ip, options.port}, bound);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot listen at " + Endpoint{*ip, options.port}.to_string());
    }
    enlarge_socket_buffers(fd);
    listeners.push_back({fd, bound});
    stray_fd = bind_udp(Endpoint{*ip, 0}, stray_at);
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stray_fd < 0 || wake_fd < 0) {
        const int error = errno;
        for (int other : {fd, stray_fd, wake_fd}) {
            if (other >= 0) close(other);
        }
        throw std::system_error(error, std::generic_category(), "cannot set up the server");
    }
    network_wanted = network = options.network;
    impaired = network.any();
    path.emplace(network);
    stamp_arrivals(fd);
    if (options.write_address_to_eeprom) device.set_eeprom_endpoint(bound);
    if (options.before_serving) {
        try {
            options.before_serving();
        } catch (...) {
            for (int other : {fd, stray_fd, wake_fd}) close(other);
            throw;
        }
    }
    thread = std::thread([this] { run(); });
}

Server::Impl::~Impl() {
    halt();
    for (const Listener& listener : listeners) close(listener.fd);
    close(stray_fd);
    close(wake_fd);
}

void Server::Impl::halt() {
    stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(wake_fd, &one, sizeof one);
    if (thread.joinable()) thread.join();
    if (flood_thread.joinable()) flood_thread.join();
}

void Server::Impl::run() {
    // Held replies are due to the microsecond; the default slack of a sleeping thread is 50 us.
    prctl(PR_SET_TIMERSLACK, 1UL);
    while (wait_for_datagram()) {
        // Serve, then keep spinning for a while: the tool's next request follows within
        // microseconds, and sleeping in poll() would add a wake-up to every exchange.
        const uint64_t woke = now_ns();
        uint64_t deadline = woke + spin_ns(woke);
        while (!stopping) {
            bool served = false;
            for (size_t i = 0; i < listeners.size(); ++i) {
                if (serve_ready(listeners[i])) {
                    served = true;
                    break;  // the listener list may have changed
                }
            }
            const uint64_t now = now_ns();
            if (!held.empty()) send_due_replies(now);
            const uint64_t spin = spin_ns(now);
            if (served) {
                deadline = now + spin;
            } else if (spin == 0 || now >= deadline) {
                break;
            } else {
                sched_yield();  // on a busy machine the client may be waiting for this core
            }
        }
    }
}

// A client with requests in flight sends the next ones without waiting for the replies: asleep
// in poll() the device lets them gather and serves them in batches, where spinning would take
// them one by one, at a higher cost per request (a window's pace is set by the cores, not by a
// wake-up). Replies held for their time to leave still want the spin: it sends them on time.
uint64_t Server::Impl::spin_ns(uint64_t now) const {
    if (now < window_seen_until_ns && held.empty()) return 0;
    return options.spin_us * 1000ull;
}

// Sleeps until a datagram or the stop signal arrives, sending held replies as they fall due;
// false when stopping.
bool Server::Impl::wait_for_datagram() {
    std::vector<pollfd> fds;
    while (!stopping) {
        fds.clear();
        fds.push_back({wake_fd, POLLIN, 0});
        fds.push_back({stray_fd, POLLIN, 0});
        for (const Listener& listener : listeners) fds.push_back({listener.fd, POLLIN, 0});
        timespec until_due;
        const timespec* timeout = nullptr;
        if (!held.empty()) {
            const uint64_t now = now_ns();
            send_due_replies(now);
            if (!held.empty()) {
                until_due = to_timespec(held.top().due_ns - now);
                timeout = &until_due;
            }
        }
        if (ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) return false;
        if (fds[1].revents & POLLIN) read_stray_socket();
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents & POLLIN) return !stopping;
        }
    }
    return false;
}

// Serves what waits at the listener one request after the other, as if they had come one by
// one, and sends the replies that leave at once together.
bool Server::Impl::serve_ready(const Listener listener) {
    // A datagram right after the last one: a window is arriving, take what waits of it.
    const unsigned taken = incoming.receive(listener.fd, one_came_last ? RECEIVE_BATCH : 1);
    one_came_last = taken > 0;
    if (taken > 1) window_seen_until_ns = now_ns() + WINDOW_PACE_NS;
    for (unsigned i = 0; i < taken; ++i) {
        if (network_changed.load(std::memory_order_acquire)) take_new_network();
        const bool stamped = impaired && network.bottleneck > 0;
        serve(listener, incoming.request(i), incoming.from[i],
              stamped ? arrival_stamp_ns(incoming.messages[i].msg_hdr) : 0);
    }
    outgoing.flush();
    return taken > 0;
}

void Server::Impl::serve(const Listener& listener, std::span<const uint8_t> request,
                         const sockaddr_in& client, uint64_t stamp_ns) {
    if (network_changed.load(std::memory_order_acquire)) take_new_network();
    if (impaired && path->lose_next_datagram()) {
        counters.requests_dropped.fetch_add(1, std::memory_order_relaxed);
        note_loss("request", listener.at, client);
        return;  // it never reached the device
    }
    const std::optional<uint64_t> queued_ns = through_bottleneck(stamp_ns);
    if (!queued_ns) {
        counters.requests_over_bottleneck.fetch_add(1, std::memory_order_relaxed);
        note_loss("request (bottleneck full)", listener.at, client);
        return;
    }
    uint8_t reply[MAX_REPLY_SIZE];
    Delivery delivery;
    const size_t size = device.handle(request, reply, listener.at, delivery);
    last_client.store(pack(client), std::memory_order_relaxed);
    if (options.verbose) {
        const LogEntry& e = delivery.summary;
        const RegisterValue& v = e.value;
        std::fprintf(stderr,
                     "%s <- %s: %s reg 0x%04x value %02x %02x %02x %02x %02x %02x %02x %02x "
                     "(%zu bytes): %s\n",
                     listener.at.to_string().c_str(), to_endpoint(client).to_string().c_str(),
                     kind_name(e.kind), e.reg, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7],
                     e.size, response_name(e.response));
    }
    if (delivery.flood_per_second > 0) start_flood();
    if (size > 0) {
        deliver(listener, std::span<const uint8_t>(reply, size), delivery, client, *queued_ns);
    }
    after_request_at(listener);
    if (delivery.host_reset) move_to_eeprom_address();
}

// The device takes the request at once; only its reply shows the time it spent queued: it
// leaves no sooner than the request has passed, counted from now, so the replies keep the
// order in which their requests passed however late the serving thread took them.
std::optional<uint64_t> Server::Impl::through_bottleneck(uint64_t stamp_ns) {
    if (!impaired || network.bottleneck == 0) return 0;
    const std::optional<uint64_t> after = path->pass_bottleneck(stamp_ns);
    if (!after) return std::nullopt;
    const uint64_t passed_at = stamp_ns + *after;
    const uint64_t now = wall_ns();
    return passed_at > now ? passed_at - now : 0;
}

void Server::Impl::deliver(const Listener& listener, std::span<const uint8_t> reply,
                           const Delivery& delivery, const sockaddr_in& client,
                           uint64_t queued_ns) {
    if (delivery.extra_datagram_first) {
        outgoing.flush();  // the replies before it leave before it, as they did one by one
        sendto(stray_fd, STRAY_DATAGRAM.data(), STRAY_DATAGRAM.size(), 0,
               reinterpret_cast<const sockaddr*>(&client), sizeof client);
    }
    if (impaired || delivery.delay_ms > 0) {
        deliver_through_network(listener, reply, delivery, client, queued_ns);
        return;
    }
    outgoing.add(listener.fd, reply, client);
    if (delivery.duplicate) outgoing.add(listener.fd, reply, client);
}

// The reply (and its copies) as the model asked for it, then as the network treats it.
void Server::Impl::deliver_through_network(const Listener& listener, std::span<const uint8_t> reply,
                                           const Delivery& delivery, const sockaddr_in& client,
                                           uint64_t queued_ns) {
    const uint64_t arrival = now_ns();
    const uint64_t hold =
        queued_ns + network.latency_us * 1'000ull + delivery.delay_ms * 1'000'000ull;
    // Drawn before the reply's loss, so a loss does not shift the reorder draws.
    const uint64_t held_back_ns = impaired ? path->reorder_hold_ns() : 0;
    pass_reply(listener, reply, client, arrival, hold + held_back_ns, held_back_ns > 0);
    if (delivery.duplicate) {
        pass_reply(listener, reply, client, arrival, hold + held_back_ns, held_back_ns > 0);
    }
    if (!impaired) return;
    if (const auto gap = path->duplicate_gap_ns()) {
        counters.replies_duplicated.fetch_add(1, std::memory_order_relaxed);
        pass_reply(listener, reply, client, arrival, hold + *gap);
    }
}

// One reply datagram onto the network: lost, sent now, or held until its due time.
void Server::Impl::pass_reply(const Listener& listener, std::span<const uint8_t> reply,
                              const sockaddr_in& client, uint64_t arrival_ns, uint64_t hold_ns,
                              bool held_back) {
    if (impaired && path->lose_next_datagram()) {
        counters.replies_dropped.fetch_add(1, std::memory_order_relaxed);
        note_loss("reply", listener.at, client);
        return;
    }
    if (held_back) counters.replies_reordered.fetch_add(1, std::memory_order_relaxed);
    // Behind replies still held it waits its turn, so that none overtakes them by accident.
    if (hold_ns == 0 && held.empty()) {
        outgoing.add(listener.fd, reply, client);
        return;
    }
    HeldReply later{arrival_ns + hold_ns, held_so_far++, listener.at, client, reply.size(), {}};
    std::copy(reply.begin(), reply.end(), later.bytes.begin());
    held.push(later);
    if (hold_ns > 0) counters.replies_delayed.fetch_add(1, std::memory_order_relaxed);
}

// A held reply leaves from the address it answers for; if the device has left that address
// meanwhile, the reply is lost with it.
void Server::Impl::send_due_replies(uint64_t now) {
    while (!held.empty() && held.top().due_ns <= now) {
        const HeldReply& reply = held.top();
        for (const Listener& listener : listeners) {
            if (listener.at == reply.from) {
                outgoing.add(listener.fd, {reply.bytes.data(), reply.size}, reply.to);
                break;
            }
        }
        held.pop();
    }
    outgoing.flush();
}

void Server::Impl::take_new_network() {
    std::lock_guard lock(network_mutex);
    network_changed.store(false, std::memory_order_relaxed);
    network = network_wanted;
    impaired = network.any();
    path.emplace(network);
    for (const Listener& listener : listeners) stamp_arrivals(listener.fd);
}

// The kernel stamps each datagram's arrival only while a bottleneck needs it: stamping costs
// a little on every exchange.
void Server::Impl::stamp_arrivals(int fd) const {
    const int on = network.bottleneck > 0 ? 1 : 0;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

void Server::Impl::note_loss(const char* what, const Endpoint& at, const sockaddr_in& client) {
    if (!options.verbose) return;
    std::fprintf(stderr, "%s <- %s: %s lost by the network\n", at.to_string().c_str(),
                 to_endpoint(client).to_string().c_str(), what);
}

// The old address stays until the first request reaches the new one: the tool finishes its
// reset sequence at the old address before it moves.
void Server::Impl::after_request_at(const Listener& listener) {
    if (!retire_old_listeners || listener.fd != listeners[0].fd) return;
    std::lock_guard lock(mutex);
    for (size_t i = 1; i < listeners.size(); ++i) close(listeners[i].fd);
    listeners.resize(1);
    retire_old_listeners = false;
}

void Server::Impl::move_to_eeprom_address() {
    const Endpoint target = device.eeprom_endpoint();
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < listeners.size(); ++i) {
        if (listeners[i].at == target) {
            std::swap(listeners[0], listeners[i]);
            retire_old_listeners = listeners.size() > 1;
            return;
        }
    }
    const bool unusable = target.port == 0 || target.ip == std::array<uint8_t, 4>{0, 0, 0, 0} ||
                          target.ip == std::array<uint8_t, 4>{255, 255, 255, 255};
    Endpoint bound;
    const int fd = unusable ? -1 : bind_udp(target, bound);
    if (fd < 0) {
        device.record_refusal(RefusalKind::address_not_bindable,
                              "cannot listen at " + target.to_string() + ": " +
                                  (unusable ? "no usable address" : std::strerror(errno)) +
                                  "; staying at " + listeners[0].at.to_string());
        return;
    }
    stamp_arrivals(fd);
    listeners.insert(listeners.begin(), Listener{fd, bound});
    retire_old_listeners = true;
}

void Server::Impl::read_stray_socket() {
    uint8_t request[RECEIVE_BUFFER_SIZE];
    const ssize_t size = recv(stray_fd, request, sizeof request, MSG_DONTWAIT);
    if (size >= 0) {
        device.note_unanswered(std::span<const uint8_t>(request, static_cast<size_t>(size)),
                               stray_at);
    }
}

// Waits `ns` unless stop() comes first; false when stopping.
bool Server::Impl::pause_unless_stopped(uint64_t ns) {
    pollfd wake{wake_fd, POLLIN, 0};
    const timespec wait = to_timespec(ns);
    ppoll(&wake, 1, &wait, nullptr);
    return !stopping;
}

void Server::Impl::start_flood() {
    if (flood_running) return;
    if (flood_thread.joinable()) flood_thread.join();
    flood_running = true;
    flood_thread = std::thread([this] { flood(); });
}

// Stray datagrams to the last client until the fault is cleared or its limit is reached.
void Server::Impl::flood() {
    uint32_t sent = 0;
    while (!stopping) {
        const Faults faults = device.faults();
        if (faults.flood_per_second == 0) break;
        if (sent >= faults.flood_limit) {
            device.update_faults([](Faults& f) { f.flood_per_second = 0; });
            break;
        }
        const sockaddr_in client = unpack(last_client.load(std::memory_order_relaxed));
        sendto(stray_fd, STRAY_DATAGRAM.data(), STRAY_DATAGRAM.size(), 0,
               reinterpret_cast<const sockaddr*>(&client), sizeof client);
        ++sent;
        if (!pause_unless_stopped(1'000'000'000ull / faults.flood_per_second)) break;
    }
    flood_running = false;
}

Server::Server(Device& device, ServerOptions options)
    : impl_(std::make_unique<Impl>(device, std::move(options))) {}

Server::~Server() = default;

void Server::stop() {
    if (!impl_) return;
    impl_->halt();
    counters_at_stop_ = network_counters();
    impl_.reset();
}

Endpoint Server::endpoint() const {
    if (!impl_) return Endpoint{};
    std::lock_guard lock(impl_->mutex);
    return impl_->listeners[0].at;
}

std::vector<Endpoint> Server::listening() const {
    std::vector<Endpoint> all;
    if (!impl_) return all;
    std::lock_guard lock(impl_->mutex);
    for (const auto& listener : impl_->listeners) all.push_back(listener.at);
    return all;
}

Endpoint Server::stray_endpoint() const {
    return impl_ ? impl_->stray_at : Endpoint{};
}

void Server::set_network(const NetworkImpairments& network) {
    if (!impl_) return;
    std::lock_guard lock(impl_->network_mutex);
    impl_->network_wanted = network;
    impl_->network_changed.store(true, std::memory_order_release);
}

NetworkImpairments Server::network() const {
    if (!impl_) return NetworkImpairments{};
    std::lock_guard lock(impl_->network_mutex);
    return impl_->network_wanted;
}

NetworkCounters Server::network_counters() const {
    if (!impl_) return counters_at_stop_;
    const auto& c = impl_->counters;
    return NetworkCounters{c.requests_dropped.load(),   c.replies_dropped.load(),
                           c.replies_duplicated.load(), c.replies_delayed.load(),
                           c.replies_reordered.load(),  c.requests_over_bottleneck.load()};
}

}  // namespace devsim
