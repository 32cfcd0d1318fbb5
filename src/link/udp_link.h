// The register exchange: one UDP socket to one device, one request and one reply per access.
#pragma once

#include <netinet/in.h>

#include <cstdint>

extern int sockfd;            // the run's one UDP socket
extern sockaddr_in servaddr;  // where the device answers

// Creates the socket with its 1-second time-outs and aims it at the device.
// Prints its failure message and returns -1 when the socket cannot be set up.
int open_link(const char* server_ip_text, int32_t server_port);

// Sends the greeting and checks the answer; prints "connect success!" or the
// connect-failed line. From then on only datagrams from the device that answered are taken.
int greet_device();

// Points the link at the device's new address (after the device changed its own).
void move_link(in_addr_t address, uint16_t port);

void close_link();

// One register read / write. Return 0 when the device accepted the request, else -1 with
// errno saying why (ETIMEDOUT: no reply; ECONNREFUSED: refused; EPROTO: a cut read reply).
// rdReg64 hands back the reply's value even when the device refused the read.
int rdReg64(int address, uint8_t value[8]);
int wrReg64(int address, const uint8_t value[8]);

// A register request as data, so that a device operation can be built before it is sent:
// one at a time (rdReg64, wrReg64) or many in flight (exchange_in_flight).
struct RegisterRequest {
    uint8_t operation;  // REG_READ or REG_WRITE
    uint16_t address;
    uint8_t value[8];  // the value to write; nothing for a read
};
RegisterRequest read_request(int address);
RegisterRequest write_request(int address, const uint8_t value[8]);

// Whether the device echoes each request's operation, register and written value in its
// reply. Learnt from the first register exchanges; until then, and for a device that does
// not echo, replies are taken in order of arrival as they come.
bool device_echoes();
bool device_echo_known();

// Sends the requests in order with up to `in_flight` of them awaiting a reply at once, and
// matches each reply to its request by the echo (needs device_echoes()). A read's value goes
// to values[i]. Returns how many requests, from the first, were answered and accepted: all
// of them, or fewer when a reply was missing for a second, refused, or came out of order
// (errno says which); the requests after those may or may not have reached the device.
// `suspects`, when given, receives the indexes of the reads that may have taken a late reply
// for their own (see surplus_read_replies), and of the doubtful ones (doubtful_read_replies):
// read them again. A count beyond CAPACITY means that not all of them could be named.
// `named_late` counts the reads named for a read reply one too many: the surplus_read_replies()
// of the window that are not among them fell to a read before the window's first one.
// `passed_over[i]` tells that indexes[i] was named because another reply than its own turned
// up around it: a read reply with another value right after it, or, before it, the reply to a
// write of a later unit (its own unit's reply was lost). Its bytes then say nothing.
struct SuspectReads {
    static constexpr int CAPACITY = 512;
    int indexes[CAPACITY];
    bool passed_over[CAPACITY];
    int count;
    int named_late;
};
int exchange_in_flight(const RegisterRequest* requests, uint8_t (*values)[8], int count,
                       int in_flight, SuspectReads* suspects = nullptr);

// How many read replies have turned up right after a read was taken, differing from it: each
// means that the read may have taken a late reply for its own (the device answers in order, so
// its true reply comes next). A duplicate of the reply taken does not count, nor, in a window
// or after a doubtful read, one whose value was read shortly before (the read is named or read
// again instead).
unsigned long surplus_read_replies();

// How many reads took a value that one of the last 256 read replies carried too, within 4096
// reads after the network lost, delayed or copied a datagram: a copy of an earlier reply, or the
// stale bytes of the transaction before, may have stood in for a lost reply. Such a word is
// read again until two reads agree. Always 0 for a device that does not echo, and on a network
// that never misbehaves.
unsigned long doubtful_read_replies();

// How many read replies were passed over right after a read was taken, with a value other than
// the one taken: the read before took a copy or a late reply for its own (one too many or not).
unsigned long read_replies_passed_over();

// After the last read of a series: waits a moment for replies still on their way, passing them
// over; -1 when a read reply too many was among them (the last read may hold a late reply).
// Returns 0 at once for a device that does not echo.
int settle_late_replies();

// One line on standard error per exchange, stray datagram and time-out.
void set_link_trace(bool on);
