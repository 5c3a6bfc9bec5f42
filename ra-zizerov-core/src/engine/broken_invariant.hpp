#pragma once

#include <cstdio>
#include <cstdlib>

namespace bv_gateway_core::engine {

// A broken invariant of the engine's own state (never a consequence of input):
// print the reason and stop.
[[noreturn]] inline void broken_invariant(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

inline constexpr const char* kRollingWithoutPlan = "rolling without plan";

}  // namespace bv_gateway_core::engine
