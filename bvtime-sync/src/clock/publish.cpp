/*
 * Chooses the frequency to publish, a usable measured slope first, then a seed, then none, and
 * passes it to the clock with the current offset.
 */
#include "bvtime_sync/clock/publish.hpp"

#include <limits>

#include "common/saturating.hpp"

namespace bvtime_sync {

PublishedFrequency published_frequency(const FrequencyEstimator& freq) {
    // Rates become plain ratios and qualities ppm: 2500 ppb gives 2.5e-6 and 2.5.
    if (freq.usable()) return {freq.slope_ppb() / 1e9, freq.se_ppb() / 1000.0, true, false};
    if (const auto& seed = freq.seed()) return {seed->freq_ppb / 1e9, seed->quality_ppb / 1000.0, true, true};
    return {0.0, freq.valid() ? freq.se_ppb() / 1000.0 : std::numeric_limits<double>::infinity(), false,
            false};
}

void publish_clock(SyncedClock& clock, const OffsetEstimator& offset, const FrequencyEstimator& freq) {
    const PublishedFrequency f = published_frequency(freq);
    clock.publish(
        {common::saturating_cast<std::int64_t>(offset.offset_ns()), f.rate, f.quality_ppm, f.disciplined});
}

}  // namespace bvtime_sync
