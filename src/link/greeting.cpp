/*
 * Sends the greeting unconnected and waits up to a second for the answer text at its offset; other
 * datagrams are dropped, and the first matching sender becomes the socket's device.
 */
#include "link/greeting.h"

#include <cstdio>
#include <cstring>

#include "link/clock.h"
#include "link/device_map.h"

namespace {

constexpr int64_t GREETING_TIMEOUT_NANOSECONDS = NANOSECONDS_PER_SECOND;

bool answers_greeting(const uint8_t* answer) {
    return memcmp(answer + HELLO_ANSWER_OFFSET, HELLO_ANSWER, HELLO_ANSWER_LENGTH) == 0;
}

bool receive_greeting_answer(UdpSocket* socket) {
    int64_t deadline = monotonic_nanoseconds() + GREETING_TIMEOUT_NANOSECONDS;
    while (socket->wait(deadline)) {
        // Zeroed each time, so a short datagram leaves zeros where the answer is compared and
        // cannot match.
        uint8_t answer[HELLO_SIZE] = {};
        sockaddr_in sender;
        if (socket->take_waiting(answer, sizeof answer, &sender) >= 0 && answers_greeting(answer)) {
            socket->answered_by(sender);
            return true;
        }
    }
    return false;
}

}  // namespace

int greet(UdpSocket* socket) {
    socket->send_unconnected(HELLO_TEXT, HELLO_SIZE);
    if (!receive_greeting_answer(socket)) {
        puts("connect failed,check your server ip and port!");
        return -1;
    }
    puts("connect success!");
    socket->connect_to_device();
    return 0;
}
