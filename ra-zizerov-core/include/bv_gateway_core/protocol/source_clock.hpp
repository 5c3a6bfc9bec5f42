#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "bv_gateway_core/protocol/labels.hpp"
namespace bv_gateway_core {

// Lock state of the reference clock.
enum class ClockLockState : std::uint8_t {
    // No time-sync sample yet.
    Acquiring = 0,
    Locked = 1,
    // Samples, but not locked.
    Degraded = 2,
    Lost = 3,
};

// Its wire labels and log-line forms (labels.hpp).
constexpr common::LabelTable<ClockLockState, 4> wire_labels(ClockLockState) {
    return {{"acquiring", "locked", "degraded", "lost"}};
}
constexpr common::LabelTable<ClockLockState, 4> text_forms(ClockLockState) {
    return {{"Acquiring", "Locked", "Degraded", "Lost"}};
}

// Quality of the reference clock.
struct SourceClock {
    // The age before the first time-sync sample.
    static constexpr std::uint64_t kNeverSynced = std::numeric_limits<std::uint64_t>::max();

    // Infinite while the synchronised clock is not locked. The defaults are
    // those of a clock that has never synchronised, so that a value left
    // unfilled never passes for a good clock.
    double offset_uncertainty_ms = std::numeric_limits<double>::infinity();
    // Infinite until the clock is disciplined.
    double freq_uncertainty_ppm = std::numeric_limits<double>::infinity();
    std::uint64_t last_sync_age_ms = kNeverSynced;
    ClockLockState lock_state = ClockLockState::Acquiring;

    // A generic JSON object with the four members; a non-finite float becomes
    // null. Its keys print in alphabetical order like every generic document.
    [[nodiscard]] nlohmann::json serialize() const;

    friend bool operator==(const SourceClock&, const SourceClock&) = default;
};

}  // namespace bv_gateway_core
