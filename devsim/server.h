// Serves a Device over UDP on a thread of its own, as the real device would on the network.
//
// Built for speed (a full flash dump is about three million exchanges): after each reply it
// spins briefly on non-blocking receives, then sleeps in poll() so an idle device costs no CPU.
// After a host reset that moved the EEPROM's address, it answers at the new address as well and
// drops the old one when the first request arrives at the new one.
//
// Between the socket and the model sits the network: it can delay, lose and duplicate
// datagrams (NetworkImpairments). Replies that must wait (network latency, the model's delay
// faults) go into a queue of timed replies that the serving loop drains by due time, so the
// device goes on serving later requests meanwhile. With no impairment and no delay fault the
// queue is never touched.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devsim/device.h"

namespace devsim {

// The network in front of the device; all off by default. Datagrams are counted through the
// device in the order they pass it: a request, then its reply (or replies), then the next
// request. Losses, duplicates and reordering follow from the seed alone, the same on every
// build; the bottleneck follows from the times the requests arrive.
struct NetworkImpairments {
    uint32_t latency_us = 0;              // every reply leaves this long after its request arrived
    uint64_t drop_every = 0;              // >0: every Nth datagram (requests and replies) is lost
    double loss_rate = 0;                 // each datagram is lost with this probability (0..1)
    double duplicate_rate = 0;            // each reply is sent twice with this probability, ...
    uint32_t duplicate_gap_min_us = 50;   // ... the copy this long after it, drawn evenly
    uint32_t duplicate_gap_max_us = 200;  // ... up to this
    double reorder_rate = 0;              // each reply is held back with this probability, ...
    uint32_t reorder_us = 500;            // ... this much longer, so later replies overtake it
    // A queue on the way to the device: >0 holds at most this many requests; one that finds it
    // full is lost. It passes one request every bottleneck_us, so a burst longer than the
    // queue (a window of requests sent at once) loses its excess.
    uint32_t bottleneck = 0;
    uint32_t bottleneck_us = 10;
    uint64_t seed = 1;

    bool any() const {
        return latency_us > 0 || drop_every > 0 || loss_rate > 0 || duplicate_rate > 0 ||
               reorder_rate > 0 || bottleneck > 0;
    }
    bool operator==(const NetworkImpairments&) const = default;
};

// What the network did since the server started; lost requests never reach the model.
struct NetworkCounters {
    uint64_t requests_dropped = 0;
    uint64_t replies_dropped = 0;
    uint64_t replies_duplicated = 0;        // copies sent by the network (duplicate_rate)
    uint64_t replies_delayed = 0;           // replies that went through the timed queue
    uint64_t replies_reordered = 0;         // replies held back (reorder_rate) and sent
    uint64_t requests_over_bottleneck = 0;  // requests lost because the queue was full
};

struct ServerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0;                    // 0: an ephemeral port, see Server::port()
    unsigned spin_us = 50;                // busy-wait after a reply before sleeping; 0 disables
    bool write_address_to_eeprom = true;  // false keeps an EEPROM loaded from a file as it is
    bool verbose = false;                 // one line per request on stderr
    NetworkImpairments network{};         // may be changed later with Server::set_network
    // Called once the address is bound (and written into the EEPROM) and before the first
    // request is served, on the constructing thread: e.g. to save the EEPROM as it starts.
    std::function<void()> before_serving{};
};

class Server {
  public:
    // Binds and starts serving at once; throws std::system_error when the address cannot be bound.
    explicit Server(Device& device, ServerOptions options = {});
    ~Server();  // stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void stop();  // prompt; joins the serving thread (and a running flood); held replies are lost

    Endpoint endpoint() const;  // where the device's host listens now
    uint16_t port() const { return endpoint().port; }
    std::vector<Endpoint> listening() const;  // all addresses answered at (two during a move)
    Endpoint stray_endpoint() const;          // the port the stray-datagram faults send from

    // Thread-safe; takes effect from the next request on, and restarts the drop count and the
    // random draws from the seed. Replies already held keep their due time.
    void set_network(const NetworkImpairments& network);
    NetworkImpairments network() const;
    NetworkCounters network_counters() const;  // also after stop()

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    NetworkCounters counters_at_stop_;  // what network_counters() tells after stop()
};

}  // namespace devsim
