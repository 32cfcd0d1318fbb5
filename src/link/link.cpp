/*
 * Keeps the run's single Link at file scope and forwards every call to it, so register helpers,
 * window exchanges and queries share one socket, one matcher with what it learnt, and one trace.
 */
#include "link/link.h"

#include <cerrno>

#include "link/console.h"
#include "link/device_map.h"

namespace {

// The run's one link: process-wide state, listed in ARCHITECTURE.md.
Link the_link;

}  // namespace

int open_link(const char* server_ip_text, int32_t server_port) {
    return the_link.open(server_ip_text, server_port);
}

int greet_device() {
    return the_link.greet();
}

void move_link(in_addr_t address, uint16_t port) {
    the_link.move(address, port);
}

void close_link() {
    the_link.close();
}

void set_link_trace(bool on) {
    the_link.set_trace(on);
}

void trace_window_units(int units) {
    the_link.trace_window_units(units);
}

// A write without reply says so on standard output, as the tool always has.
int exchange_register(const RegisterRequest& request, uint8_t value[8], ReplySigns* signs) {
    Verdict verdict;
    int result = the_link.exchange(request, value, signs, &verdict);
    // Only a write that got no reply at all prints; a refused write or a read time-out stays
    // silent.
    if (request.operation == REG_WRITE && verdict == Verdict::no_reply) {
        // Saved because printing may change errno, which callers read after -1.
        int error = errno;
        console_puts("WRReg64: recvfrom is fail!");
        errno = error;
    }
    return result;
}

int rdReg64(int address, uint8_t value[8]) {
    // Signs start empty on each call and are then dropped, so callers see only the return and
    // errno.
    ReplySigns signs;
    return exchange_register(read_request(address), value, &signs);
}

int wrReg64(int address, const uint8_t value[8]) {
    ReplySigns signs;
    // Scratch for the value parameter; a write's reply value is never copied into it.
    uint8_t no_value[8];
    return exchange_register(write_request(address, value), no_value, &signs);
}

WindowResult exchange_in_flight(const RegisterRequest* requests, uint8_t (*values)[8], int count,
                                int requests_in_flight, bool names_suspects, WindowTry tried) {
    return the_link.exchange_window(requests, values, count, requests_in_flight, names_suspects,
                                    tried);
}

int settle_late_replies() {
    return the_link.settle_late_replies();
}

bool device_echoes() {
    return the_link.matcher().echoes();
}

bool device_echo_known() {
    return the_link.matcher().echo_known();
}

const ReplySigns& link_totals() {
    return the_link.matcher().totals();
}

int link_socket_fd() {
    return the_link.socket_fd();
}
