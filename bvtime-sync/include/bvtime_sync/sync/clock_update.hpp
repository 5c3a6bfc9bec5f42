#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace bvtime_sync {

// What the engine is doing.
enum class EnginePhase : std::uint8_t {
    Idle = 0,
    Connecting = 1,
    Calibrating = 2,
    Monitoring = 3,
    Reconnecting = 4,
};

std::string_view display_name(EnginePhase phase) noexcept;
std::ostream& operator<<(std::ostream& os, EnginePhase phase);

// The engine's report after every round, handed to its update handler.
struct ClockUpdate {
    double offset_ms = 0.0;
    double last_rtt_ms = 0.0;
    double srtt_ms = 0.0;
    std::optional<double> min_rtt_ms;
    std::optional<double> rtt_floor_ms;
    double freq_ppm = 0.0;
    double freq_quality_ppm = 0.0;
    std::optional<double> fit_freq_ppm;
    std::optional<double> fit_se_ppm;
    std::string region;
    std::uint32_t samples = 0;
    std::uint32_t wall_steps = 0;
    bool locked = false;
    bool disciplined = false;
    bool freq_from_seed = false;
    EnginePhase phase = EnginePhase::Idle;
    // Rounds ran since the last report (not so for the reports of a failed
    // race, of a re-race or of the end of the run).
    bool after_round = false;
};

}  // namespace bvtime_sync
