#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

namespace bv_gateway_core {

// The input engine's phase. The anchor and drift variance are engine fields
// that outlive a change of phase.
struct InputLockPhase {
    // No observation since the engine was built or since the last loss.
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    // Consecutive observations that each followed the previous one by exactly
    // one observation step.
    struct Candidate {
        std::uint32_t count = 0;
        friend bool operator==(const Candidate&, const Candidate&) = default;
    };
    // Regular enough to lock but far from where the last lock would be now; the
    // anchor holds the provisional start.
    struct Provisional {
        friend bool operator==(const Provisional&, const Provisional&) = default;
    };
    // Consecutive excursions beyond the correction threshold: positive ahead of
    // the anchor, negative behind it.
    struct Locked {
        std::int32_t excursions = 0;
        friend bool operator==(const Locked&, const Locked&) = default;
    };

    using Value = std::variant<Idle, Candidate, Provisional, Locked>;

    InputLockPhase() = default;
    template <class P>
    requires std::is_constructible_v<Value, P&&> InputLockPhase(P&& phase)
        : value(std::forward<P>(phase)) {}  // NOLINT(google-explicit-constructor)

    template <class P>
    bool is() const {
        return std::holds_alternative<P>(value);
    }
    template <class P>
    const P* get_if() const {
        return std::get_if<P>(&value);
    }

    friend bool operator==(const InputLockPhase&, const InputLockPhase&) = default;

    Value value;
};

}  // namespace bv_gateway_core
