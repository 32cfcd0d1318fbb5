// The virtual device against arbitrary request datagrams: the input is a series of datagrams,
// each a length byte and that many bytes, handled one after the other by one device.
#include <cstddef>
#include <cstdint>
#include <span>

#include "devsim/device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static devsim::Device* device = new devsim::Device();
    // A fresh-enough device: faults off and the flash busy time short, whatever came before.
    device->set_faults(devsim::Faults{});
    uint8_t reply[devsim::MAX_REPLY_SIZE];
    size_t position = 0;
    while (position < size) {
        size_t length = data[position++];
        if (length > size - position) length = size - position;
        std::span<const uint8_t> request(data + position, length);
        size_t reply_size = device->handle(request, std::span<uint8_t>(reply, sizeof reply));
        if (reply_size > sizeof reply) __builtin_trap();
        position += length;
    }
    return 0;
}
