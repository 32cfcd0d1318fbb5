/*
 * Builds register requests, encodes them as datagrams, and checks replies against them: whether
 * one echoes a request, and whether it is a whole read reply.
 */
#include "link/register_request.h"

#include <cstring>

#include "link/device_map.h"

// The buffer sized for a read holds either request.
static_assert(REQUEST_CAPACITY == READ_REQUEST_SIZE && READ_REQUEST_SIZE > WRITE_REQUEST_SIZE);

RegisterRequest read_request(int address) {
    return RegisterRequest{REG_READ, static_cast<uint16_t>(address), {}};
}

RegisterRequest write_request(int address, const uint8_t value[8]) {
    RegisterRequest request{REG_WRITE, static_cast<uint16_t>(address), {}};
    memcpy(request.value, value, REG_VALUE_SIZE);
    return request;
}

int encode_request(const RegisterRequest& request, uint8_t datagram[REQUEST_CAPACITY]) {
    int size = request.operation == REG_READ ? READ_REQUEST_SIZE : WRITE_REQUEST_SIZE;
    // Byte 1 and a read's tail are never set, so zeroing makes them go out as zero.
    memset(datagram, 0, size);
    datagram[0] = request.operation;
    datagram[2] = static_cast<uint8_t>(request.address >> 8);
    datagram[3] = static_cast<uint8_t>(request.address);
    if (request.operation == REG_WRITE) memcpy(datagram + 4, request.value, REG_VALUE_SIZE);
    return size;
}

bool reply_echoes(const uint8_t* reply, ssize_t size, const RegisterRequest& request) {
    if (size < 4 || reply[0] != request.operation || reply[2] != (request.address >> 8) ||
        reply[3] != (request.address & 0xFF)) {
        return false;
    }
    // A read's value is never compared, nor a write's without the accept mark: a refused write
    // matches on operation and register alone.
    return request.operation == REG_READ || reply[1] != ACK_MARK ||
           (size >= 4 + REG_VALUE_SIZE && memcmp(reply + 4, request.value, REG_VALUE_SIZE) == 0);
}

bool is_read_reply(const uint8_t* datagram, ssize_t size) {
    return size >= 4 + REG_VALUE_SIZE && datagram[0] == REG_READ;
}
