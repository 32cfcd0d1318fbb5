#include "link/udp_link.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/device_map.h"

int sockfd = -1;
sockaddr_in servaddr;

namespace {

// A device on a fast link answers within tens of microseconds: waiting that long on the
// socket without sleeping saves the wake-up of a blocked process on every exchange.
// Past it, a blocking receive waits out the rest of the 1-second time-out.
#ifndef ZARVIK_REPLY_SPIN_US
#define ZARVIK_REPLY_SPIN_US 60
#endif
constexpr long REPLY_SPIN_NANOSECONDS = ZARVIK_REPLY_SPIN_US * 1000L;

long monotonic_nanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000L + now.tv_nsec;
}

int set_timeout(int option) {
    timeval one_second = {1, 0};
    return setsockopt(sockfd, SOL_SOCKET, option, &one_second, sizeof one_second);
}

// Only the device may answer: the kernel then drops datagrams from any other sender.
void connect_to_device() {
    connect(sockfd, reinterpret_cast<const sockaddr*>(&servaddr), sizeof servaddr);
}

// A reply that came after its request timed out, or a duplicate, must not be taken for
// the reply to the next request.
void discard_waiting_datagrams() {
    uint8_t scrap[64];
    while (recv(sockfd, scrap, sizeof scrap, MSG_DONTWAIT) >= 0 || errno == EINTR) {
    }
}

// Receives one datagram into the buffer (a longer one is cut); returns its size, or -1 with
// errno ETIMEDOUT when none came within the time-out.
ssize_t receive_reply(uint8_t* reply, int capacity) {
    long spin_end = monotonic_nanoseconds() + REPLY_SPIN_NANOSECONDS;
    do {
        ssize_t size = recv(sockfd, reply, capacity, MSG_DONTWAIT);
        if (size >= 0) return size;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    } while (monotonic_nanoseconds() < spin_end);
    ssize_t size = recv(sockfd, reply, capacity, 0);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ETIMEDOUT;
    return size;
}

// A failed exchange leaves errno saying why, for the callers that name the system's reason.
int failed_with(int error) {
    errno = error;
    return -1;
}

// A reply is accepted when the device marked it so; a read reply must also carry the value.
int check_reply(const uint8_t* reply, ssize_t size, ssize_t needed_size) {
    if (reply[1] != ACK_MARK) return failed_with(ECONNREFUSED);
    if (size < needed_size) return failed_with(EPROTO);
    return 0;
}

bool answers_greeting(const uint8_t* answer) {
    return memcmp(answer + HELLO_ANSWER_OFFSET, HELLO_ANSWER, HELLO_ANSWER_LENGTH) == 0;
}

// Waits out the greeting's second for an answer; any other datagram that arrives meanwhile
// (a stray from another program) is passed over.
bool receive_greeting_answer() {
    long deadline = monotonic_nanoseconds() + 1000000000L;
    for (;;) {
        long left_ms = (deadline - monotonic_nanoseconds()) / 1000000;
        pollfd waiting = {sockfd, POLLIN, 0};
        if (left_ms <= 0 || poll(&waiting, 1, static_cast<int>(left_ms)) <= 0) return false;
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
}

// One request out, one reply in. Returns the reply's size, or -1 when the send failed
// (*send_failed set) or no reply came.
ssize_t exchange(const uint8_t* request, int request_size, uint8_t* reply, int reply_capacity,
                 bool* send_failed) {
    discard_waiting_datagrams();
    *send_failed = send(sockfd, request, request_size, 0) != request_size;
    if (*send_failed) return -1;
    return receive_reply(reply, reply_capacity);
}

void put_register_address(uint8_t* request, int address) {
    request[2] = static_cast<uint8_t>(address >> 8);
    request[3] = static_cast<uint8_t>(address);
}

}  // namespace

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
    uint8_t request[READ_REQUEST_SIZE] = {REG_READ, 0};
    put_register_address(request, address);
    uint8_t reply[READ_REQUEST_SIZE] = {};
    bool send_failed;
    ssize_t size = exchange(request, sizeof request, reply, sizeof reply, &send_failed);
    if (size < 0) return -1;
    memcpy(value, reply + 4, REG_VALUE_SIZE);
    // A reply cut before its value's end carries no value, whatever its mark says.
    return check_reply(reply, size, 4 + REG_VALUE_SIZE);
}

int wrReg64(int address, const uint8_t value[8]) {
    uint8_t request[WRITE_REQUEST_SIZE] = {REG_WRITE, 0};
    put_register_address(request, address);
    memcpy(request + 4, value, REG_VALUE_SIZE);
    uint8_t reply[WRITE_REQUEST_SIZE] = {};
    bool send_failed;
    ssize_t size = exchange(request, sizeof request, reply, sizeof reply, &send_failed);
    if (size < 0) {
        int error = errno;
        if (!send_failed) puts("WRReg64: recvfrom is fail!");
        return failed_with(error);
    }
    return check_reply(reply, size, 2);
}
