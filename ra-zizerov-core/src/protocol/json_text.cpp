/*
 * Writes a double as JSON text, with null standing in for values that JSON numbers cannot express.
 */
#include "protocol/json_text.hpp"

#include <cmath>

#include "common/float_text.hpp"

namespace bv_gateway_core::json_text {

void append_float(std::string& out, double value) {
    out += std::isfinite(value) ? common::float_text::json_style(value) : "null";
}

}  // namespace bv_gateway_core::json_text
