#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "bv_gateway_core/protocol/source_clock.hpp"

#include "bv_gateway_core/protocol/labels.hpp"
namespace bv_gateway_core {

// The reported state of the output.
enum class OutputState : std::uint8_t {
    // A start was accepted and its pre-roll runs.
    Armed = 0,
    Rolling = 1,
    // Stopped, or paused (reason "paused").
    Stopped = 2,
    // The command just received was refused (reason: the reason code).
    Refused = 3,
    // Armed or rolling while the MIDI output keeps failing.
    Fault = 4,
};

// Its wire labels and log-line forms (labels.hpp).
constexpr common::LabelTable<OutputState, 5> wire_labels(OutputState) {
    return {{"armed", "rolling", "stopped", "refused", "fault"}};
}
constexpr common::LabelTable<OutputState, 5> text_forms(OutputState) {
    return {{"Armed", "Rolling", "Stopped", "Refused", "Fault"}};
}

// The "source_output_status" uplink message.
struct SourceOutputStatus {
    std::string type = "source_output_status";
    std::uint32_t schema = 1;
    std::string display_id;
    std::string connector_session_id;
    // Set just before writing.
    std::uint64_t source_observation_seq = 0;
    std::uint64_t connector_generation = 0;
    std::string output_id;
    std::uint64_t output_seq = 0;
    OutputState state = OutputState::Stopped;
    std::optional<std::string> reason;
    std::optional<std::int64_t> last_emitted_timeline_position_ms;
    std::optional<std::string> last_emitted_timecode_label;
    bool holdover = false;
    SourceClock source_clock;
    // Written only when true, as the last member.
    bool armed_despite_requirements = false;

    // Appends the compact JSON text, members in declaration order, optional
    // members left out when none. Cannot fail. Text that is not valid UTF-8
    // is written with U+FFFD in place of each bad sequence.
    void serialize(std::string& out) const;

    friend bool operator==(const SourceOutputStatus&, const SourceOutputStatus&) = default;
};

}  // namespace bv_gateway_core
