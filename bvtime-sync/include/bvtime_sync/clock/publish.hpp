#pragma once

#include "bvtime_sync/clock/synced_clock.hpp"
#include "bvtime_sync/sync/stats/frequency_estimator.hpp"
#include "bvtime_sync/sync/stats/offset_estimator.hpp"

namespace bvtime_sync {

// The frequency the published clock runs at, chosen from the estimator: a
// usable measured frequency, else the stored seed, else none (rate 0, not
// disciplined; the quality is then the fit's when it is valid, +infinity
// otherwise, and is not reported).
struct PublishedFrequency {
    double rate = 0.0;  // fraction: ppb / 1e9
    double quality_ppm = 0.0;
    bool disciplined = false;
    bool from_seed = false;
};

[[nodiscard]] PublishedFrequency published_frequency(const FrequencyEstimator& freq);

// The engine's publish step: anchors the clock at now with the offset
// estimate (truncated to whole ns) and the frequency in use.
void publish_clock(SyncedClock& clock, const OffsetEstimator& offset, const FrequencyEstimator& freq);

}  // namespace bvtime_sync
