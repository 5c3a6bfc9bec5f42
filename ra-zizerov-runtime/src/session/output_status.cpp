/*
 * Builds the status reports sent to the authority. current_status maps the engine's roll state and
 * the send failures to an output state and reason, then build_status adds identity, clock and
 * emission data. reported_of cuts a status down to what the connection compares between ticks, and
 * status_json writes it as text.
 */
#include "bv_gateway_runtime/session/output_status.hpp"

#include <utility>

#include "bv_gateway_runtime/session/uplink.hpp"

namespace bv_gateway_runtime::session {

using bv_gateway_core::OutputState;
using bv_gateway_core::RollState;
using bv_gateway_core::SourceOutputStatus;

// Locks the engine itself, so the caller must not hold that lock.
SourceOutputStatus build_status(const SessionConfig& settings, std::string_view connector_session_id,
                                std::string output_id, std::uint64_t output_seq, OutputState state,
                                std::optional<std::string> reason, const SharedEngine& engine,
                                const bv_gateway_core::SourceClock& clock) {
    SourceOutputStatus status;
    {
        // One lock covers the last emission, the requirements flag and holdover, so these describe
        // the same moment.
        auto locked = engine->lock();
        if (auto emitted = locked->last_emitted()) {
            status.last_emitted_timeline_position_ms = emitted->first;
            status.last_emitted_timecode_label = std::move(emitted->second);
        }
        status.armed_despite_requirements = locked->plan() && !locked->plan()->requirements_met;
        status.holdover = locked->holdover();
    }
    status.display_id = settings.display_id;
    status.connector_session_id = std::string(connector_session_id);
    status.connector_generation = settings.connector_generation;
    status.output_id = std::move(output_id);
    status.output_seq = output_seq;
    status.state = state;
    status.reason = std::move(reason);
    status.source_clock = clamp_source_clock(clock);
    return status;
}

std::optional<SourceOutputStatus> current_status(const SessionConfig& settings, const SharedEngine& engine,
                                                 const RefClock& clock, const SendFailures& send_failures,
                                                 std::string_view connector_session_id) {
    const auto quality = clock.source_clock();
    RollState state;
    std::optional<std::string> plan_output_id;
    std::optional<std::uint64_t> last_seq;
    {
        // The values are copied out so that the lock is free again before build_status takes it.
        auto locked = engine->lock();
        state = locked->state();
        if (locked->plan()) plan_output_id = locked->plan()->output_id;
        last_seq = locked->last_output_seq();
    }
    // With no plan there is no output id to report on, so the caller sends nothing.
    if (state.is<RollState::Idle>() || !plan_output_id) return std::nullopt;

    // The default also serves Paused, which is reported as Stopped with the reason "paused".
    OutputState reported = OutputState::Stopped;
    std::optional<std::string> reason;
    if (state.is<RollState::Preroll>()) {
        reported = OutputState::Armed;
    } else if (state.is<RollState::Rolling>()) {
        reported = OutputState::Rolling;
    } else if (state.is<RollState::Paused>()) {
        reason = "paused";
    } else if (const auto* stopped = state.get_if<RollState::Stopped>()) {
        reason = std::string(stopped->reason);
    }
    // Device faults replace only Armed and Rolling. A stopped or paused output keeps its own
    // reason even while a device is down.
    if (reported == OutputState::Armed || reported == OutputState::Rolling) {
        if (const auto fault = fault_reason(*send_failures)) {
            reported = OutputState::Fault;
            reason = std::string(*fault);
        }
    }
    return build_status(settings, connector_session_id, std::move(*plan_output_id), last_seq.value_or(0),
                        reported, std::move(reason), engine, quality);
}

// The order sets the priority, because a status carries one reason. A lost device comes before a
// stalled one, and audio before MIDI among the losses: with an LTC output down and the MIDI port
// lost, the result is "audio_device_lost". Among the stalls MIDI comes first. Enough failed MIDI
// sends count as a loss even if the port condition does not say so.
std::optional<std::string_view> fault_reason(const OutputFailures& failures) {
    if (failures.ltc_outputs_down.load(std::memory_order_acquire) > 0) return "audio_device_lost";
    const auto midi = failures.midi_condition.load(std::memory_order_relaxed);
    if (midi == midi::PortCondition::Lost ||
        failures.midi_sends.load(std::memory_order_relaxed) >= kFaultSendFailures)
        return "midi_device_lost";
    if (midi == midi::PortCondition::Stalled) return "midi_server_stalled";
    if (failures.ltc_stalled.load(std::memory_order_relaxed) != 0) return "audio_server_stalled";
    return std::nullopt;
}

// Timeline position and clock figures are left out on purpose: they can change from tick to tick
// while rolling, and comparing them would send a status each time.
ReportedStatus reported_of(const SourceOutputStatus& status) {
    return ReportedStatus{status.state, status.reason, status.armed_despite_requirements, status.output_seq};
}

std::string status_json(const SourceOutputStatus& status) {
    std::string out;
    status.serialize(out);
    return out;
}

}  // namespace bv_gateway_runtime::session
