// A register request as data, and its bytes on the wire: what flash/ builds its device
// operations from before anything is sent. No sockets here.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct RegisterRequest {
    uint8_t operation;  // REG_READ or REG_WRITE
    uint16_t address;   // only the low 16 bits of a register number travel
    uint8_t value[8];   // the value to write; nothing for a read
};
RegisterRequest read_request(int address);
RegisterRequest write_request(int address, const uint8_t value[8]);

// Writes the request's datagram (22 bytes for a read, 18 for a write); returns its size.
constexpr int REQUEST_CAPACITY = 22;
int encode_request(const RegisterRequest& request, uint8_t datagram[REQUEST_CAPACITY]);

// Whether a reply echoes the request: its operation byte and register, and a write's value
// when the write was accepted (a refused write carries no value to echo).
bool reply_echoes(const uint8_t* reply, ssize_t size, const RegisterRequest& request);

// Whether a datagram is a read reply that carries a whole value.
bool is_read_reply(const uint8_t* datagram, ssize_t size);
