/*
 * Keeps a sliding window of round-trip and offset pairs and turns it into one clock offset in
 * nanoseconds. Samples enter the window, a round's commit blends the window's estimate into a
 * smoothed value, and reads prefer that value over a fresh estimate. The window outlives a commit,
 * so neighbouring rounds share samples. When the local clock is stepped, the window and the
 * smoothed value must move together.
 */
#include "bvtime_sync/sync/stats/offset_estimator.hpp"

#include <algorithm>

#include "bvtime_sync/sync/stats/best_n.hpp"
#include "common/saturating.hpp"

namespace bvtime_sync {

OffsetEstimator::OffsetEstimator(std::size_t window_max, std::size_t best_n, double alpha)
    : window_max_(window_max), best_n_(best_n), alpha_(std::clamp(alpha, 0.0, 1.0)) {}

void OffsetEstimator::add_sample(std::int64_t rtt, std::int64_t offset) {
    window_.push_back({rtt, offset});
    // Drops the oldest pairs from the front; a window_max_ of 0 leaves the window empty after each
    // add.
    if (window_.size() > window_max_)
        window_.erase(window_.begin(), window_.end() - static_cast<std::ptrdiff_t>(window_max_));
}

double OffsetEstimator::window_estimate() const {
    const std::size_t n = window_.size();
    // Fewer than three points say too little about a slope, so the best-n estimate stands in.
    if (n < 3) return best_n_offset(window_, best_n_);

    double sum_x = 0.0;
    double sum_y = 0.0;
    for (const SamplePair& s : window_) {
        sum_x += static_cast<double>(s.rtt);
        sum_y += static_cast<double>(s.offset);
    }
    const double mean_x = sum_x / static_cast<double>(n);
    const double mean_y = sum_y / static_cast<double>(n);
    double sxx = 0.0;
    double sxy = 0.0;
    for (const SamplePair& s : window_) {
        const double dx = static_cast<double>(s.rtt) - mean_x;
        sxx += dx * dx;
        sxy += dx * (static_cast<double>(s.offset) - mean_y);
    }
    // Equal round trips give sxx 0 and no slope to divide by; the negated test catches NaN as
    // well.
    if (!(sxx > 0.0)) return best_n_offset(window_, best_n_);
    // Pairs (10, 5), (20, 10), (30, 15) have means 20 and 10, sxx 200 and sxy 100, so the result
    // is 10 - 10 * 100 / 200 = 5.
    const double min_x = static_cast<double>(*min_rtt());
    // The line's value at the smallest round trip: the path with the least
    // queueing delay.
    return mean_y + (min_x - mean_x) * sxy / sxx;
}

double OffsetEstimator::commit_round() {
    if (window_.empty()) return committed_.value_or(0.0);
    double estimate = window_estimate();
    // With alpha_ 0.25, a committed 100 and a new 200 give 125; the first commit is taken
    // unblended.
    if (committed_) estimate = alpha_ * estimate + (1.0 - alpha_) * *committed_;
    committed_ = estimate;
    return estimate;
}

double OffsetEstimator::offset_ns() const {
    if (committed_) return *committed_;
    if (window_.empty()) return 0.0;
    return window_estimate();
}

void OffsetEstimator::clear() {
    window_.clear();
    committed_.reset();
}

void OffsetEstimator::shift_offsets(std::int64_t step_ns) {
    for (SamplePair& s : window_)
        s.offset = common::saturating_sub(s.offset, step_ns);
    if (committed_) *committed_ -= static_cast<double>(step_ns);
}

std::optional<std::int64_t> OffsetEstimator::min_rtt() const {
    if (window_.empty()) return std::nullopt;
    return std::min_element(window_.begin(), window_.end(),
                            [](const SamplePair& a, const SamplePair& b) { return a.rtt < b.rtt; })
        ->rtt;
}

}  // namespace bvtime_sync
