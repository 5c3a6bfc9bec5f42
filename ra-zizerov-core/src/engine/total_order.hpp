#pragma once

#include <bit>
#include <cstdint>

namespace bv_gateway_core::engine {

// IEEE 754 total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline bool total_order_less(double a, double b) {
    auto key = [](double x) {
        const auto bits = std::bit_cast<std::int64_t>(x);
        // Negative values count down as their magnitude grows: flip all but the sign bit.
        return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    };
    return key(a) < key(b);
}

}  // namespace bv_gateway_core::engine
