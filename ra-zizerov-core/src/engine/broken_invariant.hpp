#pragma once

namespace bv_gateway_core::engine {

// Stop text (common::broken_invariant) of a roll whose plan is missing.
inline constexpr const char* kRollingWithoutPlan = "rolling without plan";

}  // namespace bv_gateway_core::engine
