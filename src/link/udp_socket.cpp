#include "link/udp_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/clock.h"

namespace {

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

constexpr int WINDOW_RECEIVE_BUFFER = 1 << 20;

bool nothing_waiting(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

int UdpSocket::open(const char* ip_text, int32_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) {
        puts("creat socket failed");
        return -1;
    }
    timeval one_second = {1, 0};
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &one_second, sizeof one_second) < 0) {
        puts("fail to setsockopt");
        return -1;
    }
    if (setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &one_second, sizeof one_second) < 0) {
        puts("fail to  setsockopt");
        return -1;
    }
    memset(&device_, 0, sizeof device_);
    device_.sin_family = AF_INET;
    device_.sin_port = htons(static_cast<uint16_t>(port));
    device_.sin_addr.s_addr = inet_addr(ip_text);
    spin_credit_ = SPIN_CREDIT_MAX;
    holds_a_window_ = false;
    return 0;
}

void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void UdpSocket::connect_to_device() {
    connect(fd_, reinterpret_cast<const sockaddr*>(&device_), sizeof device_);
}

void UdpSocket::move(in_addr_t address, uint16_t port) {
    device_.sin_addr.s_addr = address;
    device_.sin_port = htons(port);
    connect_to_device();
}

int UdpSocket::send(const uint8_t* datagram, int size) {
    ssize_t sent;
    do {
        sent = ::send(fd_, datagram, size, 0);
    } while (sent < 0 && errno == EINTR);
    return sent == size ? 0 : -1;
}

void UdpSocket::send_unconnected(const void* datagram, int size) {
    sendto(fd_, datagram, size, 0, reinterpret_cast<const sockaddr*>(&device_), sizeof device_);
}

bool UdpSocket::wait(int64_t deadline) {
    for (;;) {
        int64_t left = deadline - monotonic_nanoseconds();
        if (left < 0) left = 0;
        timespec wait = {static_cast<time_t>(left / NANOSECONDS_PER_SECOND),
                         static_cast<long>(left % NANOSECONDS_PER_SECOND)};
        pollfd socket_ready = {fd_, POLLIN, 0};
        int ready = ppoll(&socket_ready, 1, &wait, nullptr);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (ready == 0 && left == 0) return false;
    }
}

ssize_t UdpSocket::take_waiting(uint8_t* datagram, int capacity, sockaddr_in* from) {
    for (;;) {
        socklen_t from_size = sizeof *from;
        ssize_t size = recvfrom(fd_, datagram, capacity, MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(from), from ? &from_size : nullptr);
        if (size >= 0 || errno != EINTR) return size;
    }
}

bool UdpSocket::spin_wanted() {
    if (spin_credit_ > 0) return true;
    if (++exchanges_without_spin_ < SPIN_PROBE_INTERVAL) return false;
    exchanges_without_spin_ = 0;
    return true;
}

// Looks for a datagram until the spin is over; *got tells whether one came (or the socket
// failed: the size is -1 then).
ssize_t UdpSocket::spin_for(uint8_t* datagram, int capacity, bool* got) {
    int64_t spin_end = monotonic_nanoseconds() + REPLY_SPIN_NANOSECONDS;
    *got = true;
    do {
        ssize_t size = take_waiting(datagram, capacity);
        if (size >= 0) {
            if (spin_credit_ < SPIN_CREDIT_MAX) ++spin_credit_;
            return size;
        }
        if (!nothing_waiting(errno)) return -1;
    } while (monotonic_nanoseconds() < spin_end);
    if (spin_credit_ > 0) --spin_credit_;
    *got = false;
    return -1;
}

ssize_t UdpSocket::receive(uint8_t* datagram, int capacity, int64_t deadline, bool spin) {
    if (spin) {
        bool got;
        ssize_t size = spin_for(datagram, capacity, &got);
        if (got) return size;
    }
    for (;;) {
        if (!wait(deadline)) {
            errno = ETIMEDOUT;
            return -1;
        }
        ssize_t size = take_waiting(datagram, capacity);
        if (size >= 0 || !nothing_waiting(errno)) return size;
    }
}

void UdpSocket::hold_a_window_of_replies() {
    if (holds_a_window_) return;
    int size = WINDOW_RECEIVE_BUFFER;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    holds_a_window_ = true;
}
