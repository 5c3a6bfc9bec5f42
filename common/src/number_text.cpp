/*
 * Turns doubles into text in several styles. The shortest and debug forms start from
 * float_text::full_decimal; debug changes to exponent notation for very large or very small
 * magnitudes, and compact builds both and returns the shorter. The fixed form stands apart: it
 * formats through fmt with a given precision and pads the result.
 */
#include "common/number_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "common/float_text.hpp"

namespace common::number_text {
namespace {

std::string non_finite(double x, Sign sign) {
    if (std::isnan(x)) return "NaN";
    if (x < 0) return "-inf";
    return sign == Sign::Always ? "+inf" : "inf";
}

}  // namespace

std::string shortest(double x) {
    std::string out = float_text::full_decimal(x);
    // Text ending in ".0" loses those two characters, so "3.0" becomes "3".
    if (std::isfinite(x) && out.ends_with(".0")) out.resize(out.size() - 2);
    return out;
}

std::string compact(double x) {
    std::string plain = shortest(x);
    std::string scientific = debug(x);
    // On equal length the plain form wins.
    return scientific.size() < plain.size() ? scientific : plain;
}

std::string debug(double x) {
    const double magnitude = std::fabs(x);
    // Zero needs its own test: it lies below 1e-4 and would otherwise get an exponent.
    if (!std::isfinite(x) || magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
        return float_text::full_decimal(x);
    }
    // Scientific with the shortest digits: "1.5e-7", "1e16".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    std::string out(text.substr(0, e));
    out += 'e';
    std::string_view exponent = text.substr(e + 1);
    if (exponent.front() == '+') exponent.remove_prefix(1);
    if (exponent.front() == '-') {
        out += '-';
        exponent.remove_prefix(1);
    }
    // to_chars writes at least two exponent digits, so "-07" is cut to "-7"; the size test keeps
    // the last digit of "00".
    while (exponent.size() > 1 && exponent.front() == '0')
        exponent.remove_prefix(1);
    out += exponent;
    return out;
}

std::string fixed(double x, int precision, Sign sign, int width) {
    std::string digits;
    if (!std::isfinite(x)) {
        digits = non_finite(x, sign);
    } else if (sign == Sign::Always) {
        digits = fmt::format("{:+.{}f}", x, precision < 0 ? 0 : precision);
    } else {
        digits = fmt::format("{:.{}f}", x, precision < 0 ? 0 : precision);
    }
    // The width is a minimum: "2.5" at width 6 gets three spaces in front, and longer text is not
    // cut.
    return fmt::format("{:>{}}", digits, width < 0 ? 0 : width);
}

}  // namespace common::number_text
