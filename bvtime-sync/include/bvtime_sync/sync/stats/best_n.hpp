#pragma once

#include <cstddef>
#include <span>

#include "bvtime_sync/sync/sample.hpp"

namespace bvtime_sync {

// The mean offset of the n samples with the smallest round-trip times (equal
// round trips in arrival order); 0.0 without samples or with n = 0.
[[nodiscard]] double best_n_offset(std::span<const SamplePair> samples, std::size_t n);

}  // namespace bvtime_sync
