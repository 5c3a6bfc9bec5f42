#include "protocol/json_text.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/float_text.hpp"

namespace bv_gateway_core::json_text {

void append_string(std::string& out, std::string_view text) {
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_float(std::string& out, double value) {
    out += std::isfinite(value) ? common::float_text::json_style(value) : "null";
}

}  // namespace bv_gateway_core::json_text
