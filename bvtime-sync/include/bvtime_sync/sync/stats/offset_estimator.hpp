#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bvtime_sync/sync/sample.hpp"

namespace bvtime_sync {

// The clock offset: each round commits the window's estimate (the offset
// extrapolated to the smallest round-trip time by a least-squares line, or
// the best-N mean when no line can be drawn) blended into the previous one.
class OffsetEstimator {
public:
    // alpha, the weight of a new round's estimate, is clamped to 0..1.
    OffsetEstimator(std::size_t window_max, std::size_t best_n, double alpha);

    // Keeps the sample, dropping the oldest beyond window_max.
    void add_sample(std::int64_t rtt, std::int64_t offset);
    // The new committed offset (ns); without samples the old one (0.0 when none).
    double commit_round();
    // The committed offset; before the first commit the window's estimate
    // (0.0 without samples).
    [[nodiscard]] double offset_ns() const;
    [[nodiscard]] double offset_ms() const { return offset_ns() / 1'000'000.0; }

    // Forgets the window and the committed offset.
    void clear();
    // Moves every stored offset by -step_ns, as after the wall clock stepped.
    void shift_offsets(std::int64_t step_ns);

    [[nodiscard]] std::optional<double> committed() const { return committed_; }
    // The smallest round-trip time in the window.
    [[nodiscard]] std::optional<std::int64_t> min_rtt() const;
    [[nodiscard]] std::span<const SamplePair> window() const { return window_; }

private:
    [[nodiscard]] double window_estimate() const;

    std::optional<double> committed_;
    std::vector<SamplePair> window_;
    std::size_t window_max_;
    std::size_t best_n_;
    double alpha_;
};

}  // namespace bvtime_sync
