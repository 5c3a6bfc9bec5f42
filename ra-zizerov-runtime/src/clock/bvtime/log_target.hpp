#pragma once

#include <string_view>

namespace bv_gateway_runtime::clock::bvtime {

// The log target of the synchronised clock, its seed file and its refresh task.
inline constexpr std::string_view kLogTarget = "bv_gateway_runtime::clock::bvtime";

}  // namespace bv_gateway_runtime::clock::bvtime
