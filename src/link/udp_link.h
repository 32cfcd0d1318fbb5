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

// One register read / write. Return 0 when the device accepted the request, else -1.
// rdReg64 hands back the reply's value even when the device refused the read.
int rdReg64(int address, uint8_t value[8]);
int wrReg64(int address, const uint8_t value[8]);
