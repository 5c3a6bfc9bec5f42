#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bvtime_sync/sync/sample.hpp"

namespace bvtime_sync {

// Declares the lock: once the best-N offset of the last 30 samples has moved
// by less than the tolerance for `consecutive` samples in a row. The lock is
// declared once and stays until clear().
class ConvergenceDetector {
public:
    static constexpr std::size_t window_capacity = 30;

    ConvergenceDetector(std::size_t best_n, std::uint64_t consecutive, double tolerance_ns);

    // True exactly once: for the sample that declares the lock.
    bool add_sample(std::int64_t rtt, std::int64_t offset);

    // Forgets everything (window, previous value, runs, totals, lock); the
    // parameters stay.
    void clear();

    // Moves every stored offset by -step_ns, as after the wall clock stepped.
    void shift_offsets(std::int64_t step_ns);

    [[nodiscard]] bool locked() const { return locked_; }
    // Samples added since creation or the last clear().
    [[nodiscard]] std::uint64_t total() const { return total_; }
    // The best-N offset of the latest sample.
    [[nodiscard]] double last() const { return last_; }
    [[nodiscard]] std::optional<double> previous() const { return prev_; }
    [[nodiscard]] std::uint64_t stable() const { return stable_; }
    [[nodiscard]] std::span<const SamplePair> window() const { return window_; }

private:
    std::size_t best_n_;
    std::uint64_t consecutive_;
    double tolerance_;
    std::optional<double> prev_;
    std::vector<SamplePair> window_;
    std::uint64_t stable_ = 0;
    std::uint64_t total_ = 0;
    double last_ = 0.0;
    bool locked_ = false;
};

}  // namespace bvtime_sync
