// The tool's handling of whatever comes back: the input is a series of steps, each an operation
// byte and a reply (a length byte and that many bytes) that a peer on loopback sends back to the
// operation's first request. Later requests of an operation get a plain accepted reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "flash/spi_engine.h"
#include "link/device_map.h"
#include "link/task_mailbox.h"
#include "link/udp_link.h"

namespace {

// A peer that answers every request at once, with the reply it was handed or a plain one.
class Peer {
  public:
    Peer() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    uint16_t port() const { return port_; }

    void hand_reply(const uint8_t* bytes, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        next_.assign(bytes, bytes + size);
        has_next_ = true;
    }

  private:
    void serve() {
        uint8_t request[64];
        for (;;) {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            ssize_t got = recvfrom(fd_, request, sizeof request, 0,
                                   reinterpret_cast<sockaddr*>(&from), &size);
            if (got < 0) continue;
            std::vector<uint8_t> reply = take_reply(request[0]);
            sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
            // The greeting waits a second for its answer: after a fuzzed one, the real one
            // follows at once, so an input costs no time-out.
            if (is_greeting(request[0])) {
                std::vector<uint8_t> answer = plain_reply(request[0]);
                sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       size);
            }
        }
    }

    static bool is_greeting(uint8_t request_kind) {
        return request_kind != REG_READ && request_kind != REG_WRITE;
    }

    // Accepted, task status "idle", flash status "ready", "connectok" for a greeting.
    static std::vector<uint8_t> plain_reply(uint8_t request_kind) {
        std::vector<uint8_t> plain(22, 0);
        plain[1] = ACK_MARK;
        plain[4] = request_kind == REG_READ ? TASK_STATUS_IDLE : 0;
        if (is_greeting(request_kind)) {
            memcpy(plain.data() + HELLO_ANSWER_OFFSET, HELLO_ANSWER, HELLO_ANSWER_LENGTH);
        }
        return plain;
    }

    std::vector<uint8_t> take_reply(uint8_t request_kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!has_next_) return plain_reply(request_kind);
        has_next_ = false;
        return next_;
    }

    int fd_;
    uint16_t port_;
    std::mutex mutex_;
    std::vector<uint8_t> next_;
    bool has_next_ = false;
};

void run_operation(uint8_t operation) {
    uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t address[3] = {0, 1, 4};
    switch (operation % 6) {
        case 0:
            greet_device();
            break;
        case 1:
            rdReg64(operation, value);
            break;
        case 2:
            wrReg64(operation, value);
            break;
        case 3:
            spi_read32bit(address, value);
            break;
        case 4:
            host_controled_by();
            break;
        case 5:
            check_task_done();
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    freopen("/dev/null", "w", stdout);  // the tool's messages
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Peer* peer = new Peer();
    open_link("127.0.0.1", peer->port());
    size_t position = 0;
    while (position + 2 <= size) {
        uint8_t operation = data[position++];
        size_t length = data[position++];
        if (length > size - position) length = size - position;
        peer->hand_reply(data + position, length);
        position += length;
        run_operation(operation);
    }
    close_link();
    return 0;
}
