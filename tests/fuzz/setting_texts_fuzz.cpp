// The checks of setting texts: a MAC, an IPv4 address, a port.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings/network_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the command line cannot carry a NUL

    uint8_t mac[6];
    parse_mac_text(text.c_str(), mac);

    uint8_t octets[4];
    if (parse_address_text(text.c_str(), octets) == 0) {
        // An accepted address is what the classic parser makes of the same text.
        in_addr address;
        if (inet_aton(text.c_str(), &address) == 0) __builtin_trap();
        if (memcmp(&address.s_addr, octets, 4) != 0) __builtin_trap();
    }

    uint16_t port;
    if (parse_port_text(text.c_str(), &port) == 0) {
        // An accepted port is digits alone, and the number they say.
        if (text.empty() || text[0] < '0' || text[0] > '9') __builtin_trap();
        if (strtoul(text.c_str(), nullptr, 0) != port) __builtin_trap();
    }
    return 0;
}
