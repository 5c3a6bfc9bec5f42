#pragma once

// The configuration's records, described once for both of its forms.
#include <string_view>

#include "bv_gateway_runtime/config/model.hpp"
#include "common/record.hpp"

namespace bv_gateway_runtime::config::records {

enum class Form : std::uint8_t { Toml, Json };

// A TOML date or time, converted for reading, is a map holding its text under
// this one key: no text, and where a record is expected, no known field.
inline constexpr std::string_view kTomlDatetimeKey = "$__toml_private_datetime";

// The whole configuration as read from `form` (the forms differ only in how
// a `mode` of the wrong kind is reported).
const common::record::Record<GatewayConfig>& gateway_config(Form form);

}  // namespace bv_gateway_runtime::config::records
