#pragma once

#include "bv_gateway_runtime/config/model.hpp"
#include "common/json/value.hpp"
#include "common/result.hpp"

namespace bv_gateway_runtime::config {

// Reads a configuration from its JSON form (the local API's body). Members
// are taken in alphabetical key order, the last of a repeated key winning,
// as for a document held with sorted keys. The error is the reader's message
// after the field at fault ("web.port: invalid value: integer `65536`,
// expected u16"; a fault of the document as a whole names none), or, for an
// integer above what the file can hold (2^63 - 1), a message that names its
// field and that limit. Writing is `GatewayConfig::serialize`.
[[nodiscard]] common::Result<GatewayConfig> from_json(const common::json::Value& document);

}  // namespace bv_gateway_runtime::config
