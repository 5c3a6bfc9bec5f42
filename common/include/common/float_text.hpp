#pragma once

#include <string>

namespace common::float_text {

// Shortest round-trip digits, with an exponent when far from 1, as our
// JSON texts print doubles: 1.5, 5.0, 1e300, 1.5e-7, -0.0.
std::string json_style(double x);

// Shortest round-trip digits written out in full with at least one decimal:
// 1.5, 5.0, 1000...0.0, 0.00000015; "NaN", "inf", "-inf".
std::string full_decimal(double x);

}  // namespace common::float_text
