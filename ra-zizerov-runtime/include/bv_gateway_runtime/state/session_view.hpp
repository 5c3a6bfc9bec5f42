#pragma once

#include <variant>

namespace bv_gateway_runtime {

// The view of one running configured session, built by the configured-session
// runner once its session is set up and published into Shared::session.
// Shared only stores, replaces and drops it; the pairing link step and the
// configuration save read only whether one is present. The runner fills the
// variants with its shares of the session's engines, clock, monitor and
// mapping holder; dropping a view releases them and stops nothing.
struct SessionView {
    struct Generate {};
    struct Consume {};

    std::variant<Generate, Consume> kind;
};

}  // namespace bv_gateway_runtime
