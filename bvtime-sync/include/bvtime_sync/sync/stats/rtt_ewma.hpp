#pragma once

#include <cstdint>

namespace bvtime_sync {

// Smoothed round-trip time and its variation (weights 1/8 and 1/4), the
// source of the monitoring rounds' ping timeout.
class RttEwma {
public:
    void observe(std::int64_t rtt);
    // max_ms before the first sample, else (srtt + 4 × rttvar) in whole ms
    // clamped to [min_ms, max_ms]. min_ms > max_ms is a broken invariant.
    [[nodiscard]] std::uint64_t timeout_ms(std::uint64_t min_ms, std::uint64_t max_ms) const;

    [[nodiscard]] bool initialised() const { return initialised_; }
    [[nodiscard]] double srtt_ns() const { return srtt_; }
    [[nodiscard]] double rttvar_ns() const { return rttvar_; }

private:
    double srtt_ = 0.0;
    double rttvar_ = 0.0;
    bool initialised_ = false;
};

}  // namespace bvtime_sync
