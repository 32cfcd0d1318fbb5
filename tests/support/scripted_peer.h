// A stand-in for the device that answers each datagram as a test's script says: for the exact
// bytes on the wire, and for replies the virtual device has no knob for (a greeting answer with
// junk around "connectok", an echo of the greeting, a status that changes on a chosen poll).
// Header only; it shares nothing with the tool.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

class ScriptedPeer {
  public:
    // Called on the peer's thread with each datagram received and how many came before it;
    // returns the datagrams to send back to its sender, in order (none: stay silent).
    using Script = std::function<std::vector<Bytes>(const Bytes& request, size_t index)>;

    explicit ScriptedPeer(Script script) : script_(std::move(script)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("scripted peer: cannot bind on loopback");
        }
        socklen_t size = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }

    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    uint16_t port() const { return port_; }

    // Every datagram received so far, byte for byte.
    std::vector<Bytes> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    void forget_requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.clear();
    }

    static Bytes greeting() {
        const char text[] = "eyokqgawbxvxqqzne";
        return Bytes(text, text + sizeof text);
    }
    static bool is_greeting(const Bytes& request) { return request == greeting(); }
    // 18 bytes with "connectok" at offsets 3..11, as the device answers.
    static Bytes greeting_answer() {
        Bytes answer(18, 0);
        std::memcpy(answer.data() + 3, "connectok", 9);
        return answer;
    }
    // A read reply: 22 bytes, the mark in byte 1, the value in bytes 4..11.
    static Bytes read_reply(const Bytes& request, const Bytes& value, uint8_t mark = 0x88) {
        Bytes reply(22, 0);
        reply[1] = mark;
        reply[2] = request.size() > 2 ? request[2] : 0;
        reply[3] = request.size() > 3 ? request[3] : 0;
        std::copy(value.begin(), value.begin() + std::min<size_t>(value.size(), 8),
                  reply.begin() + 4);
        return reply;
    }
    // A write reply: 18 bytes, the mark in byte 1.
    static Bytes write_reply(const Bytes& request, uint8_t mark = 0x88) {
        Bytes reply(request.begin(), request.begin() + std::min<size_t>(request.size(), 18));
        reply.resize(18, 0);
        reply[1] = mark;
        return reply;
    }
    static bool is_read(const Bytes& request) { return request.size() == 22 && request[0] == 0x80; }
    static bool is_write(const Bytes& request) {
        return request.size() == 18 && request[0] == 0x00;
    }
    static uint16_t register_of(const Bytes& request) {
        return static_cast<uint16_t>(request[2] << 8 | request[3]);
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) continue;
            uint8_t buffer[2048];
            sockaddr_in sender{};
            socklen_t sender_size = sizeof sender;
            ssize_t size = recvfrom(fd_, buffer, sizeof buffer, 0,
                                    reinterpret_cast<sockaddr*>(&sender), &sender_size);
            if (size < 0) continue;
            Bytes request(buffer, buffer + size);
            size_t index;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                index = requests_.size();
                requests_.push_back(request);
            }
            for (const Bytes& reply : script_(request, index)) {
                sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                       sender_size);
            }
        }
    }

    Script script_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};
