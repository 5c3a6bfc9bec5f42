#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "common/debug_text.hpp"

namespace common::number_text {

// Shortest digits that read back as the same double, written out in full
// without an exponent; a whole number has no fraction part: 8, 2.5, -0,
// 0.00000015, 1000000000000000000000; "NaN", "inf", "-inf".
[[nodiscard]] std::string shortest(double x);

// The debug form of a double: shortest digits with at least one decimal,
// switching to an exponent below 1e-4 and from 1e16 on: 8.0, 2.5, 0.0001,
// 1e-5, 1.5e16; "NaN", "inf", "-inf".
[[nodiscard]] std::string debug(double x);

// The shorter of shortest() and debug(), shortest() on a tie: a number as an
// error message quotes it, readable however large or small: 8, 2.5, 1e300,
// 1.5e-7, 0.0001.
[[nodiscard]] std::string compact(double x);

enum class Sign : std::uint8_t { NegativeOnly, Always };

// `precision` digits after the point, correctly rounded (ties to even),
// right-aligned in at least `width` characters; with Sign::Always a "+"
// before positive numbers and +inf. NaN is "NaN" and never signed.
[[nodiscard]] std::string fixed(double x, int precision, Sign sign = Sign::NegativeOnly, int width = 0);

// The debug form of an optional value: "Some(" the value's debug form ")" or
// "None". Integers print in decimal, doubles as debug(double).
template <class T>
[[nodiscard]] std::string debug(const std::optional<T>& value) {
    return debug_text::optional(value, [](T x) {
        if constexpr (std::is_floating_point_v<T>) {
            return debug(static_cast<double>(x));
        } else {
            static_assert(std::is_integral_v<T>, "debug form of an optional number");
            return std::to_string(x);
        }
    });
}

}  // namespace common::number_text
