// The least rate of a streamed request body. A body that trickles in (a byte
// now and then, each within the read time-out) would hold its connection, and
// a descriptor or two, for as long as its sender likes. Once the server has
// waited `window` in all for a body's bytes, the body must have come at
// `min_rate` bytes per second of that waiting on average, or its reading ends
// like a read that timed out. Only the time spent waiting for the client
// counts: a handler that takes its time with what it read (a slow disk, say)
// never makes its client too slow.
//
//     BodyRate rate(std::chrono::seconds(60), 64 * 1024);
//     for (;;) {
//         const auto allowed = rate.allowance();   // the longest the next read may wait
//         ... read with that time-out, taking `took` and giving `n` bytes ...
//         rate.waited(took, n);
//     }
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace vrk::http {

class BodyRate {
public:
    using Duration = std::chrono::nanoseconds;

    // `min_rate` in bytes per second; 0 leaves the rate unchecked.
    BodyRate(Duration window, std::uint64_t min_rate) : window_(window), min_rate_(min_rate) {}

    // How long the next read may wait before the body falls below the rate;
    // never less than a millisecond. Duration::max() when the rate is unchecked.
    Duration allowance() const {
        if (min_rate_ == 0) return Duration::max();
        // The waiting that the bytes so far pay for, at the least rate.
        constexpr long double kLongest = 1e9;  // seconds; far beyond any body, far within Duration
        const long double seconds =
            std::min(kLongest, static_cast<long double>(received_) / static_cast<long double>(min_rate_));
        const auto earned = std::chrono::duration_cast<Duration>(std::chrono::duration<long double>(seconds));
        const Duration left = std::max(window_, earned) - waited_;
        return std::max<Duration>(left, std::chrono::milliseconds(1));
    }

    // One read waited `took` and gave `bytes`.
    void waited(Duration took, std::uint64_t bytes) {
        waited_ += took;
        received_ += bytes;
    }

    Duration waited() const { return waited_; }
    std::uint64_t received() const { return received_; }

private:
    Duration window_;
    std::uint64_t min_rate_;
    Duration waited_{0};
    std::uint64_t received_ = 0;
};

}  // namespace vrk::http
