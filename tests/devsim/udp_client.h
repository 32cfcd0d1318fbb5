// A bare UDP client and the request datagrams, for the tests of the served virtual device.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "devsim/device.h"

namespace devsim::test {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;  // the kernel stamps arrivals with this clock

inline sockaddr_in to_sockaddr(const Endpoint& at) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    std::memcpy(&address.sin_addr.s_addr, at.ip.data(), 4);
    address.sin_port = htons(at.port);
    return address;
}

struct Datagram {
    Bytes bytes;
    Endpoint from;
    WallClock::time_point arrived;  // when the kernel took it in, not when the test read it
};

// Unbound until its first send, as the tool's socket is. Its receive buffer is large enough
// for a whole window of replies, so a test of many requests in flight loses nothing here.
class UdpClient {
  public:
    UdpClient() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        const int size = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    }
    ~UdpClient() { close(fd_); }
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    void send(const Endpoint& to, const Bytes& bytes) {
        const sockaddr_in address = to_sockaddr(to);
        ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  static_cast<ssize_t>(bytes.size()));
    }
    std::optional<Datagram> receive(int timeout_ms = 1000) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, timeout_ms) != 1) return std::nullopt;
        uint8_t buffer[256];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t size =
            recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (size < 0) return std::nullopt;
        timespec stamp{};
        ioctl(fd_, SIOCGSTAMPNS, &stamp);
        const auto arrived = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
            std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
        Datagram datagram{Bytes(buffer, buffer + size), {}, arrived};
        std::memcpy(datagram.from.ip.data(), &from.sin_addr.s_addr, 4);
        datagram.from.port = ntohs(from.sin_port);
        return datagram;
    }
    std::optional<Datagram> exchange(const Endpoint& to, const Bytes& request) {
        send(to, request);
        return receive();
    }

  private:
    int fd_;
};

inline Bytes read_request(uint16_t reg) {
    Bytes request(READ_REQUEST_SIZE, 0);
    request[0] = 0x80;
    request[2] = reg >> 8;
    request[3] = reg & 0xFF;
    return request;
}

inline Bytes write_request(uint16_t reg, const RegisterValue& value) {
    Bytes request(WRITE_REQUEST_SIZE, 0);
    request[2] = reg >> 8;
    request[3] = reg & 0xFF;
    std::copy(value.begin(), value.end(), request.begin() + 4);
    return request;
}

inline const Bytes GREETING = {'e', 'y', 'o', 'k', 'q', 'g', 'a', 'w', 'b',
                               'x', 'v', 'x', 'q', 'q', 'z', 'n', 'e', 0};

// The register a reply echoes in bytes 2-3.
inline uint16_t echoed_register(const Bytes& reply) {
    return static_cast<uint16_t>(reply[2] << 8 | reply[3]);
}

// Waits up to two seconds for the condition.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace devsim::test
