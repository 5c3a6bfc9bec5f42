/*
 * Averages the offsets of the n samples with the shortest round trips; no samples, or n of 0,
 * gives 0.0.
 */
#include "bvtime_sync/sync/stats/best_n.hpp"

#include <algorithm>
#include <vector>

namespace bvtime_sync {

double best_n_offset(std::span<const SamplePair> samples, std::size_t n) {
    const std::size_t count = std::min(n, samples.size());
    if (count == 0) return 0.0;
    std::vector<SamplePair> by_rtt(samples.begin(), samples.end());
    std::stable_sort(by_rtt.begin(), by_rtt.end(),
                     [](const SamplePair& a, const SamplePair& b) { return a.rtt < b.rtt; });
    double sum = 0.0;
    // Round trips 10, 30, 20 with offsets 4, 9, 6 and n = 2 give (4 + 6) / 2 = 5.
    for (std::size_t i = 0; i < count; ++i)
        sum += static_cast<double>(by_rtt[i].offset);
    return sum / static_cast<double>(count);
}

}  // namespace bvtime_sync
