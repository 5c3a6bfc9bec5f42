/*
 * Smooths round-trip times and their deviation, and derives from both a ping timeout in
 * milliseconds, held between the caller's bounds. Until the first observation the timeout is the
 * upper bound.
 */
#include "bvtime_sync/sync/stats/rtt_ewma.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/broken_invariant.hpp"
#include "common/saturating.hpp"

namespace bvtime_sync {

void RttEwma::observe(std::int64_t rtt) {
    const auto r = static_cast<double>(rtt);
    if (!initialised_) {
        srtt_ = r;
        rttvar_ = r / 2.0;
        initialised_ = true;
        return;
    }
    // Must run before srtt_ changes, as the deviation is measured from the old mean: after a first
    // 100, a 180 gives rttvar_ 57.5 and srtt_ 110.
    rttvar_ = 0.75 * rttvar_ + 0.25 * std::abs(r - srtt_);
    srtt_ = 0.875 * srtt_ + 0.125 * r;
}

std::uint64_t RttEwma::timeout_ms(std::uint64_t min_ms, std::uint64_t max_ms) const {
    if (min_ms > max_ms) {
        common::broken_invariant(fmt::format("ping timeout bounds reversed: {} > {}", min_ms, max_ms));
    }
    if (!initialised_) return max_ms;
    const auto ms = common::saturating_cast<std::uint64_t>((srtt_ + 4.0 * rttvar_) / 1'000'000.0);
    return std::clamp(ms, min_ms, max_ms);
}

}  // namespace bvtime_sync
