#pragma once

#include <string>
#include <string_view>

namespace bv_gateway_core::json_text {

// Appends the shortest decimal text that reads back as the same double, in
// the form of common::float_text::json_style: ".0" added when it would
// otherwise read as an integer (1000000000.0); the exponent form from 1e16 up
// and below 1e-5 (1e16, 1e-6, but 0.00001). A NaN or an infinity is written
// as null.
void append_float(std::string& out, double value);

}  // namespace bv_gateway_core::json_text
