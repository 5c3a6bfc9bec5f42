#pragma once

#include <cstdint>
#include <limits>

namespace bv_gateway_runtime::config {

// The largest integer the configuration file holds: TOML integers are
// signed 64-bit, while the model's counts are unsigned.
inline constexpr std::uint64_t kLargestFileInteger = std::numeric_limits<std::int64_t>::max();

}  // namespace bv_gateway_runtime::config
