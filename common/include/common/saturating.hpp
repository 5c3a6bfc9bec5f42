#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace common {

// Converts a double to an integer type the way a checked float-to-integer
// cast should: truncation toward zero, NaN gives 0, and values beyond the
// type's range give its minimum or maximum. Never undefined behaviour.
template <std::integral Int>
constexpr Int saturating_cast(double x) {
    using limits = std::numeric_limits<Int>;
    if (x != x) return 0;  // NaN
    // Both bounds are exact powers of two (or zero), so the comparisons are exact.
    constexpr double upper = static_cast<double>(limits::max()) + 1.0;
    constexpr double lower = static_cast<double>(limits::min());
    if (x >= upper) return limits::max();
    if (x <= lower) return limits::min();
    return static_cast<Int>(x);
}

// a + b and a - b clamped to the type's range instead of overflowing.
template <std::signed_integral Int>
constexpr Int saturating_add(Int a, Int b) noexcept {
    Int sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<Int>::max() : std::numeric_limits<Int>::min();
}

template <std::signed_integral Int>
constexpr Int saturating_sub(Int a, Int b) noexcept {
    Int difference;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<Int>::max() : std::numeric_limits<Int>::min();
}

// floor, then saturating_cast.
template <std::integral Int>
Int saturating_floor(double x) {
    return saturating_cast<Int>(std::floor(x));
}

}  // namespace common
