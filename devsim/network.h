// The decisions of the impaired network in front of the device: which datagram is lost, which
// reply is duplicated and how late its copy follows, which reply is held back, and which
// request finds the bottleneck full. No sockets, no clock: the server asks once per datagram,
// in the order the datagrams pass the device, so the same seed and the same traffic give the
// same losses on every build and every machine. The bottleneck is told each request's arrival
// time; the same times give the same verdicts.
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
          duplicate_random_(settings.seed ^ 0x6475706c69636174ull),
          reorder_random_(settings.seed ^ 0x72656f7264657273ull) {}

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

    // How many nanoseconds longer the reply the device just made is held back: 0, or
    // reorder_us with probability reorder_rate. Asked once per reply, lost or not.
    uint64_t reorder_hold_ns() {
        if (settings_.reorder_rate <= 0) return 0;
        const bool held_back = reorder_random_.uniform() < settings_.reorder_rate;
        return held_back ? uint64_t{settings_.reorder_us} * 1000 : 0;
    }

    // A request reaching the bottleneck at `arrival_ns` (any clock that only moves forward):
    // nullopt when the queue already holds `bottleneck` requests, else the nanoseconds until
    // it has passed (its wait in the queue and its own passage).
    std::optional<uint64_t> pass_bottleneck(uint64_t arrival_ns) {
        if (settings_.bottleneck == 0) return 0;
        const uint64_t passage_ns = std::max<uint64_t>(1, uint64_t{settings_.bottleneck_us} * 1000);
        const uint64_t backlog_ns =
            queue_free_at_ns_ > arrival_ns ? queue_free_at_ns_ - arrival_ns : 0;
        const uint64_t waiting = (backlog_ns + passage_ns - 1) / passage_ns;
        if (waiting >= settings_.bottleneck) return std::nullopt;
        queue_free_at_ns_ = arrival_ns + backlog_ns + passage_ns;
        return backlog_ns + passage_ns;
    }

  private:
    NetworkImpairments settings_;
    uint64_t datagrams_ = 0;
    SplitMix64 loss_random_;
    SplitMix64 duplicate_random_;
    SplitMix64 reorder_random_;
    uint64_t queue_free_at_ns_ = 0;  // when the last request in the bottleneck has passed
};

}  // namespace devsim
