#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace bvtime_sync::sync_detail {

// A connection that stays open this long after its calibration has proved
// itself even before a monitoring round says so.
inline constexpr std::chrono::seconds kProvenAfterCalibration{10};

// Configured unsigned milliseconds as a duration, clamped to what one holds.
inline std::chrono::milliseconds millis(std::uint64_t ms) {
    constexpr auto max =
        static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, max)));
}

// Whole milliseconds of a span of ns (negative spans count as 0).
inline std::uint64_t whole_ms(std::int64_t ns) {
    return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000);
}

inline std::size_t to_size(std::uint64_t n) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::size_t>::max()));
}

}  // namespace bvtime_sync::sync_detail
