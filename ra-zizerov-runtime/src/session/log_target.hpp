#pragma once

#include <string_view>

namespace bv_gateway_runtime::session {

// The log target of every line of the authority sessions.
inline constexpr std::string_view kLogTarget = "bv_gateway_runtime::session";

}  // namespace bv_gateway_runtime::session
