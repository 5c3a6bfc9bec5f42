/*
 * Turns doubles into decimal text from their shortest round-trip digits. Both public functions
 * deal with non-finite values and zero first, then place the decimal point according to the
 * exponent; one switches to exponent notation for very large or small values, the other never
 * does.
 */
#include "common/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace common::float_text {
namespace {

// The shortest digits of |x| (finite, non-zero) and the decimal exponent of
// the first digit: |x| = d.ddd x 10^exponent.
struct Digits {
    std::string digits;
    int exponent = 0;
};

// Splits the scientific form: 12.5 prints as "1.25e+01", giving digits "125" and exponent 1.
Digits shortest(double x) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x), std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    Digits out;
    for (char c : text.substr(0, e)) {
        if (c != '.') out.digits.push_back(c);
    }
    out.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    return out;
}

std::string non_finite(double x) {
    if (std::isnan(x)) return "NaN";
    return x < 0 ? "-inf" : "inf";
}

}  // namespace

std::string json_style(double x) {
    if (!std::isfinite(x)) return non_finite(x);
    // signbit also catches negative zero, which prints as "-0.0".
    std::string out = std::signbit(x) ? "-" : "";
    if (x == 0) return out + "0.0";
    const Digits d = shortest(x);
    const int length = static_cast<int>(d.digits.size());
    const int kk = d.exponent + 1;  // 10^(kk-1) <= |x| < 10^kk
    const int k = kk - length;      // |x| = digits x 10^k
    // Whole numbers below 10^16 are padded with zeros: 1e15 has kk 16 and k 15. At 1e16 kk is 17,
    // so the result is "1e16".
    if (k >= 0 && kk <= 16) {
        out += d.digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += d.digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else {
        out += d.digits[0];
        if (length > 1) {
            out += '.';
            out += d.digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string full_decimal(double x) {
    if (!std::isfinite(x)) return non_finite(x);
    std::string out = std::signbit(x) ? "-" : "";
    if (x == 0) return out + "0.0";
    const Digits d = shortest(x);
    const int length = static_cast<int>(d.digits.size());
    const int kk = d.exponent + 1;
    if (kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else if (kk >= length) {
        out += d.digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else {
        out += d.digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(kk));
    }
    return out;
}

}  // namespace common::float_text
