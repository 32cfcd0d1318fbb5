// The tool's handling of whatever comes back: the input is a series of steps, each an operation
// byte and a reply (a length byte and that many bytes) that a peer on loopback sends back to the
// operation's first request. Later requests of an operation get a plain accepted reply.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "flash/spi_engine.h"
#include "link/device_map.h"
#include "link/task_mailbox.h"
#include "link/link.h"
#include "tests/support/scripted_peer.h"

namespace {

// The reply the next request gets instead of the plain one.
struct HandedReply {
    std::mutex mutex;
    Bytes bytes;
    bool waiting = false;
};

HandedReply& handed_reply() {
    static HandedReply reply;
    return reply;
}

// Accepted, task status "idle", flash status "ready", "connectok" for the greeting; or the
// handed reply. The greeting waits a second for its answer: after a handed one, the real one
// follows at once, so an input costs no time-out.
std::vector<Bytes> answer(const Bytes& request, size_t) {
    Bytes plain = ScriptedPeer::is_read(request)
                      ? ScriptedPeer::read_reply(request, {TASK_STATUS_IDLE})
                  : ScriptedPeer::is_write(request) ? ScriptedPeer::write_reply(request)
                                                    : ScriptedPeer::greeting_answer();
    HandedReply& handed = handed_reply();
    std::lock_guard<std::mutex> lock(handed.mutex);
    if (!handed.waiting) return {plain};
    handed.waiting = false;
    if (ScriptedPeer::is_greeting(request)) return {handed.bytes, plain};
    return {handed.bytes};
}

void hand_reply(const uint8_t* bytes, size_t size) {
    HandedReply& handed = handed_reply();
    std::lock_guard<std::mutex> lock(handed.mutex);
    handed.bytes.assign(bytes, bytes + size);
    handed.waiting = true;
}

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
    static ScriptedPeer* peer = new ScriptedPeer(answer);
    peer->forget_requests();  // the peer keeps every request; a fuzzer sends millions
    open_link("127.0.0.1", peer->port());
    size_t position = 0;
    while (position + 2 <= size) {
        uint8_t operation = data[position++];
        size_t length = data[position++];
        if (length > size - position) length = size - position;
        hand_reply(data + position, length);
        position += length;
        run_operation(operation);
    }
    close_link();
    return 0;
}
