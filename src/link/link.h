// The run's one link to the device, and the calls the layers above make on it.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "link/exchange.h"

// Creates the socket with its 1-second time-outs and aims it at the device.
// Prints its failure message and returns -1 when the socket cannot be set up.
int open_link(const char* server_ip_text, int32_t server_port);

// Sends the greeting and checks the answer; prints "connect success!" or the
// connect-failed line. From then on only datagrams from the device that answered are taken.
int greet_device();

// Points the link at the device's new address (after the device changed its own).
void move_link(in_addr_t address, uint16_t port);

void close_link();

// One line on standard error per exchange, stray datagram and time-out.
void set_link_trace(bool on);
// A trace line: a window now keeps `units` in flight.
void trace_window_units(int units);

// One register read / write. Return 0 when the device accepted the request, else -1 with
// errno saying why (ETIMEDOUT: no reply; ECONNREFUSED: refused; EPROTO: a cut read reply).
// rdReg64 hands back the reply's value even when the device refused the read.
int rdReg64(int address, uint8_t value[8]);
int wrReg64(int address, const uint8_t value[8]);

// A register request one at a time, with what its replies showed about the reads added to
// *signs; 0 or -1 with errno, as rdReg64 and wrReg64.
int exchange_register(const RegisterRequest& request, uint8_t value[8], ReplySigns* signs);

// A window of requests in flight (see Link::exchange_window); needs device_echoes().
WindowResult exchange_in_flight(const RegisterRequest* requests, uint8_t (*values)[8], int count,
                                int requests_in_flight, bool names_suspects = false,
                                WindowTry tried = {});

// After the last read of a series: -1 when a read reply too many turned up (the last read may
// hold a late reply). 0 at once for a device that does not echo.
int settle_late_replies();

// Whether the device echoes each request's operation, register and written value in its
// reply. Learnt from the first register exchanges; until then, and for a device that does
// not echo, replies are taken in order of arrival as they come.
bool device_echoes();
bool device_echo_known();

// What the replies of the run showed so far (see ReplySigns).
const ReplySigns& link_totals();
// The socket's descriptor, for tests that make its receives fail at once.
int link_socket_fd();
