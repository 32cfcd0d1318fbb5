// Serves a Device over UDP on a thread of its own, as the real device would on the network.
//
// Built for speed (a full flash dump is about three million exchanges): after each reply it
// spins briefly on non-blocking receives, then sleeps in poll() so an idle device costs no CPU.
// After a host reset that moved the EEPROM's address, it answers at the new address as well and
// drops the old one when the first request arrives at the new one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devsim/device.h"

namespace devsim {

struct ServerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0;                    // 0: an ephemeral port, see Server::port()
    unsigned spin_us = 50;                // busy-wait after a reply before sleeping; 0 disables
    bool write_address_to_eeprom = true;  // false keeps an EEPROM loaded from a file as it is
    bool verbose = false;                 // one line per request on stderr
};

class Server {
  public:
    // Binds and starts serving at once; throws std::system_error when the address cannot be bound.
    explicit Server(Device& device, ServerOptions options = {});
    ~Server();  // stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void stop();  // prompt; joins the serving thread (and a running flood)

    Endpoint endpoint() const;  // where the device's host listens now
    uint16_t port() const { return endpoint().port; }
    std::vector<Endpoint> listening() const;  // all addresses answered at (two during a move)
    Endpoint stray_endpoint() const;          // the port the stray-datagram faults send from

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace devsim
