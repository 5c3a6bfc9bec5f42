#pragma once

#include <string_view>

namespace bv_gateway_runtime::consume {

// The log target of every line of the source uplink and the mapping holder.
inline constexpr std::string_view kLogTarget = "bv_gateway_runtime::consume";

}  // namespace bv_gateway_runtime::consume
