/*
 * Reduces signed residuals to a mean, a spread about that mean, a 99th-percentile magnitude and
 * the worst signed value. The caller's samples stay untouched, as only a copy of their magnitudes
 * is sorted.
 */
#include "commands/loopback/residual_stats.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <vector>

namespace bv_gateway::commands::loopback_bench {

ResidualStats residual_stats(std::span<const double> samples) {
    ResidualStats stats;
    stats.samples = samples.size();
    // Returns before the division by n and the percentile index, neither of which works for zero
    // samples.
    if (samples.empty()) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        stats.mean = stats.spread_rms = stats.p99 = stats.worst = nan;
        return stats;
    }
    const auto n = static_cast<double>(samples.size());
    double sum = 0.0;
    for (const double sample : samples)
        sum += sample;
    stats.mean = sum / n;
    double squares = 0.0;
    for (const double sample : samples)
        squares += (sample - stats.mean) * (sample - stats.mean);
    stats.spread_rms = std::sqrt(squares / n);

    std::vector<double> magnitudes(samples.size());
    std::transform(samples.begin(), samples.end(), magnitudes.begin(), [](double s) { return std::abs(s); });
    // A total order even with NaN present, where a plain less-than would break the ordering
    // std::sort requires.
    std::sort(magnitudes.begin(), magnitudes.end(),
              [](double a, double b) { return std::strong_order(a, b) < 0; });
    // Nearest rank, counted from zero: 200 samples give 199 × 0.99 = 197.01, so index 197.
    const auto index = static_cast<std::size_t>(std::round((n - 1.0) * 0.99));
    stats.p99 = magnitudes[std::min(index, magnitudes.size() - 1)];

    stats.worst = samples.front();
    for (const double sample : samples) {
        if (!(std::abs(sample) < std::abs(stats.worst))) stats.worst = sample;
    }
    return stats;
}

}  // namespace bv_gateway::commands::loopback_bench
