// The decisions of the impaired network in front of the device: which datagram is lost, which
// reply is duplicated and how late its copy follows. No sockets, no clock: the server asks once
// per datagram, in the order the datagrams pass the device, so the same seed and the same
// traffic give the same losses on every build and every machine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "devsim/server.h"

namespace devsim {

// splitmix64: small, fast, and fully defined by its seed (std:: distributions are not).
class SplitMix64 {
  public:
    explicit SplitMix64(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)

  private:
    uint64_t state_;
};

class NetworkPath {
  public:
    explicit NetworkPath(const NetworkImpairments& settings)
        : settings_(settings),
          loss_random_(settings.seed),
          // A stream of its own, so switching duplicates on does not move the losses.
          duplicate_random_(settings.seed ^ 0x6475706c69636174ull) {}

    // Counts one more datagram through the device; true when the network loses it.
    bool lose_next_datagram() {
        ++datagrams_;
        const bool counted_out = settings_.drop_every > 0 && datagrams_ % settings_.drop_every == 0;
        const bool unlucky =
            settings_.loss_rate > 0 && loss_random_.uniform() < settings_.loss_rate;
        return counted_out || unlucky;
    }

    // Whether the reply just sent gets a copy, and how many nanoseconds after it.
    std::optional<uint64_t> duplicate_gap_ns() {
        if (settings_.duplicate_rate <= 0 ||
            duplicate_random_.uniform() >= settings_.duplicate_rate) {
            return std::nullopt;
        }
        const uint64_t low = settings_.duplicate_gap_min_us;
        const uint64_t high = std::max<uint64_t>(low, settings_.duplicate_gap_max_us);
        return (low + duplicate_random_.next() % (high - low + 1)) * 1000;
    }

  private:
    NetworkImpairments settings_;
    uint64_t datagrams_ = 0;
    SplitMix64 loss_random_;
    SplitMix64 duplicate_random_;
};

}  // namespace devsim
