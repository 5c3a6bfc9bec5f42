/*
 * Decides when the clock offset has settled. Each sample enters a bounded window, the best-n
 * offset is worked out anew, and enough small changes in a row make a lock. add_sample returns
 * true only for the sample that locks; clear() must run before it can do so again.
 */
#include "bvtime_sync/sync/stats/convergence_detector.hpp"

#include <cmath>

#include "bvtime_sync/sync/stats/best_n.hpp"
#include "common/saturating.hpp"

namespace bvtime_sync {

ConvergenceDetector::ConvergenceDetector(std::size_t best_n, std::uint64_t consecutive, double tolerance_ns)
    : best_n_(best_n), consecutive_(consecutive), tolerance_(tolerance_ns) {
    window_.reserve(window_capacity + 1);
}

bool ConvergenceDetector::add_sample(std::int64_t rtt, std::int64_t offset) {
    window_.push_back({rtt, offset});
    ++total_;
    if (window_.size() > window_capacity)
        window_.erase(window_.begin(), window_.end() - static_cast<std::ptrdiff_t>(window_capacity));

    const double x = best_n_offset(window_, best_n_);
    // prev_ stays empty until the window holds best_n_ samples. With best_n 3 and consecutive 2,
    // the third sample sets prev_ and the fifth can lock at the earliest.
    if (window_.size() < best_n_) {
        last_ = x;
        return false;
    }
    if (prev_) {
        // A difference that is not a number is not below the tolerance.
        if (std::abs(x - *prev_) < tolerance_) {
            ++stable_;
            if (stable_ >= consecutive_ && !locked_) {
                locked_ = true;
                last_ = x;
                prev_ = x;
                return true;
            }
        } else {
            stable_ = 0;
        }
    }
    last_ = x;
    prev_ = x;
    return false;
}

void ConvergenceDetector::clear() {
    prev_.reset();
    window_.clear();
    stable_ = 0;
    total_ = 0;
    last_ = 0.0;
    locked_ = false;
}

// Moves the window and both estimates together, so a clock step does not look like a change in
// offset and break the stable run.
void ConvergenceDetector::shift_offsets(std::int64_t step_ns) {
    for (SamplePair& s : window_)
        s.offset = common::saturating_sub(s.offset, step_ns);
    const auto step = static_cast<double>(step_ns);
    last_ -= step;
    if (prev_) *prev_ -= step;
}

}  // namespace bvtime_sync
