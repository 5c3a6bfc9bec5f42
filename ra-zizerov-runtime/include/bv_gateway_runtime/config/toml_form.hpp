#pragma once

#include <string>
#include <string_view>

#include "bv_gateway_runtime/config/model.hpp"
#include "common/result.hpp"

namespace bv_gateway_runtime::config {

// Reads a configuration from the text of a TOML document. A fault with a
// place in the document is reported as
//   TOML parse error at line L, column C
//     |
//   L | <the line>
//     |   ^^^
//   <message>
// quoting of a long line only a few hundred characters around the place.
// Nothing is normalised here: see `config::load`.
[[nodiscard]] common::Result<GatewayConfig> from_toml(std::string_view document);

// Writes a configuration as a TOML document, keys in declared order. Fails
// with "out-of-range value for u64 type" for an integer above TOML's signed
// 64-bit range, and on a text that is not valid UTF-8.
[[nodiscard]] common::Result<std::string> to_toml(const GatewayConfig& config);

}  // namespace bv_gateway_runtime::config
