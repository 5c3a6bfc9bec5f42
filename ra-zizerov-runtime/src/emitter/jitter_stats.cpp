/*
 * Sums up the jitter samples as the median, the 99th percentile and the maximum of their
 * magnitudes, or nothing when there are none.
 */
#include <algorithm>
#include <cmath>

#include "bv_gateway_runtime/emitter.hpp"

namespace bv_gateway_runtime::emitter {

std::optional<std::tuple<double, double, double>> JitterStats::summary() const {
    if (samples.empty()) return std::nullopt;
    std::vector<double> magnitudes(samples.size());
    std::transform(samples.begin(), samples.end(), magnitudes.begin(), [](double x) { return std::fabs(x); });
    // IEEE total order: NaNs (now all positive) sort after every number.
    std::sort(magnitudes.begin(), magnitudes.end(), [](double a, double b) {
        const bool a_nan = std::isnan(a);
        const bool b_nan = std::isnan(b);
        if (a_nan || b_nan) return !a_nan && b_nan;
        return a < b;
    });
    const auto n = magnitudes.size();
    // The index is rounded down: of 10 samples, p50 takes index 4 and p99 index 8, so the largest
    // one shows only in the last value.
    const auto p50 = magnitudes[static_cast<std::size_t>(std::floor(static_cast<double>(n - 1) * 0.5))];
    const auto p99 = magnitudes[static_cast<std::size_t>(std::floor(static_cast<double>(n - 1) * 0.99))];
    return std::tuple{p50, p99, magnitudes.back()};
}

}  // namespace bv_gateway_runtime::emitter
