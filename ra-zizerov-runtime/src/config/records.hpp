#pragma once

// The configuration's records, described once for both of its forms.
#include "bv_gateway_runtime/config/model.hpp"
#include "common/record.hpp"

namespace bv_gateway_runtime::config::records {

enum class Form : std::uint8_t { Toml, Json };

// The whole configuration as read from `form` (the forms differ only in how
// a `mode` of the wrong kind is reported).
const common::record::Record<GatewayConfig>& gateway_config(Form form);

}  // namespace bv_gateway_runtime::config::records
