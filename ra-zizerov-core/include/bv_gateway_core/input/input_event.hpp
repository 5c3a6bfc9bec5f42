#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "brenovalt_mtc/timecode.hpp"

namespace bv_gateway_core {

// What the input engine reports.
struct InputEvent {
    // A new lock (correction false, sigma 0) or a re-anchor after persistent
    // drift (correction true, sigma the square root of the drift variance).
    struct Locked {
        brenovalt_mtc::Timecode timecode;  // with the resolved rate
        bool correction = false;
        double position_ms = 0.0;
        double ref_ms = 0.0;
        double sigma_ms = 0.0;
        friend bool operator==(const Locked&, const Locked&) = default;
    };
    // Observations stopped after a lock had been reported.
    struct Lost {
        double ref_ms = 0.0;       // the time of the check
        bool was_locked = false;   // the phase was Locked at that moment
        double position_ms = 0.0;  // extrapolated from the anchor
        friend bool operator==(const Lost&, const Lost&) = default;
    };

    using Value = std::variant<Locked, Lost>;

    template <class E>
    requires std::is_constructible_v<Value, E&&> InputEvent(E&& event)
        : value(std::forward<E>(event)) {}  // NOLINT(google-explicit-constructor)

    template <class E>
    const E* get_if() const {
        return std::get_if<E>(&value);
    }

    friend bool operator==(const InputEvent&, const InputEvent&) = default;

    Value value;
};

}  // namespace bv_gateway_core
