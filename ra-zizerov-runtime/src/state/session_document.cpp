/*
 * Builds the JSON that describes the running session, or null when there is none.
 * Shared::session_json() chooses by the kind of view: a generate view reports the output engine,
 * its plan and its send failures, a consume view the input lock, the position and the mapping.
 * Each builder copies what it needs from its engine under that engine's lock and puts the document
 * together after releasing it. Single values that are missing appear as null, so their keys stay
 * in place from one call to the next.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_core/protocol/labels.hpp"
#include "bv_gateway_core/protocol/media_mapping.hpp"
#include "bv_gateway_core/protocol/output_kind.hpp"
#include "bv_gateway_core/protocol/source_clock.hpp"
#include "bv_gateway_runtime/session/uplink.hpp"
#include "bv_gateway_runtime/state/shared.hpp"

namespace bv_gateway_runtime {
namespace {

using bv_gateway_core::ClockLockState;
using bv_gateway_core::InputLockPhase;
using bv_gateway_core::MappingMode;
using bv_gateway_core::RollState;

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

// What the common keys of both views say.
void fill_common(nlohmann::json& document, std::string_view mode, const std::string& midi_port) {
    document["mode"] = std::string(mode);
    document["midi_port"] = midi_port;
}

void fill_monitor(nlohmann::json& document, const session::SessionMonitor& monitor) {
    document["connected"] = monitor.connected();
    document["unlinked"] = monitor.unlinked();
    document["connection_error"] = or_null(monitor.last_error());
}

struct ShownState {
    std::optional<std::string> state;
    std::optional<std::string> reason;
};

// Turns the roll state into the words shown. Preroll reads as armed, Paused as stopped with the
// reason paused, and a state that no branch matches leaves both fields empty. A send fault
// replaces only armed or rolling: a rolling output with a fault shows fault and its reason, while
// a stopped one keeps its own reason.
ShownState shown_state(const RollState& roll, const session::OutputFailures* failures) {
    ShownState shown;
    if (roll.is<RollState::Preroll>()) {
        shown.state = "armed";
    } else if (roll.is<RollState::Rolling>()) {
        shown.state = "rolling";
    } else if (roll.is<RollState::Paused>()) {
        shown = {"stopped", "paused"};
    } else if (const auto* stopped = roll.get_if<RollState::Stopped>()) {
        shown = {"stopped", std::string(stopped->reason)};
    }
    if ((shown.state == "armed" || shown.state == "rolling") && failures) {
        if (const auto fault = session::fault_reason(*failures)) shown = {"fault", std::string(*fault)};
    }
    return shown;
}

nlohmann::json generate_json(const SessionView::Generate& view) {
    RollState roll;
    nlohmann::json plan_legs = nlohmann::json::array();
    std::optional<std::string> output_id;
    std::optional<std::uint64_t> output_seq;
    std::optional<std::pair<std::int64_t, std::string>> last_emitted;
    std::optional<std::pair<std::uint64_t, brenovalt_mtc::FrameRate>> last_frames;
    bool armed_despite = false;
    bool holdover = false;
    {
        // Everything is read under one hold of the lock, so the state, the plan and the last
        // emitted values belong to the same moment.
        auto engine = view.output_engine->lock();
        roll = engine->state();
        if (const auto& plan = engine->plan()) {
            plan_legs = session::legs_json(plan->legs);
            output_id = plan->output_id;
            // Stays false when there is no plan at all.
            armed_despite = !plan->requirements_met;
        }
        output_seq = engine->last_output_seq();
        last_emitted = engine->last_emitted();
        last_frames = engine->last_emitted_frames();
        holdover = engine->holdover();
    }
    // send_failures may be null, which counts as zero here and as no fault in shown_state().
    const std::uint32_t failures =
        view.send_failures ? view.send_failures->midi_sends.load(std::memory_order_relaxed) : 0;
    const ShownState shown = shown_state(roll, view.send_failures.get());

    nlohmann::json output = {
        {"state", or_null(shown.state)},
        {"reason", or_null(shown.reason)},
        {"legs", std::move(plan_legs)},
        {"output_id", or_null(output_id)},
        {"output_seq", or_null(output_seq)},
        {"holdover", holdover},
        {"armed_despite_requirements", armed_despite},
        {"send_failures", failures},
        {"last_emitted_position_ms", last_emitted ? nlohmann::json(last_emitted->first) : nlohmann::json()},
        {"last_emitted_label", last_emitted ? nlohmann::json(last_emitted->second) : nlohmann::json()},
        {"last_emitted_frames", last_frames ? nlohmann::json(last_frames->first) : nlohmann::json()},
        {"last_emitted_frame_rate",
         last_frames ? nlohmann::json(std::string(brenovalt_mtc::wire_label(last_frames->second)))
                     : nlohmann::json()},
    };

    nlohmann::json document = nlohmann::json::object();
    fill_common(document, "generate", view.midi_port);
    // These are the legs the view itself carries, while the legs inside output come from the
    // current plan and are empty without one.
    document["outputs"] = session::legs_json(view.legs);
    document["output"] = std::move(output);
    fill_monitor(document, view.monitor);
    document["clock"] = state::clock_json(*view.ref_clock);
    return document;
}

// Frames since 00:00:00:00 of the timecode at a position, hours unwrapped.
std::uint64_t frames_at(brenovalt_mtc::FrameRate rate, double position_ms) {
    const auto tc = brenovalt_mtc::Timecode::from_position_ms(rate, position_ms);
    const std::uint64_t seconds = 3600ULL * tc.hours + 60ULL * tc.minutes + tc.seconds;
    switch (rate) {
        case brenovalt_mtc::FrameRate::Fps24:
            return 24 * seconds + tc.frames;
        case brenovalt_mtc::FrameRate::Fps25:
            return 25 * seconds + tc.frames;
        case brenovalt_mtc::FrameRate::Fps2997Df: {
            const std::uint64_t minutes = 60ULL * tc.hours + tc.minutes;
            // Drop-frame skips two labels at the start of each minute except every tenth, so those
            // are taken back out. 00:01:00:02 gives 30 * 60 + 2 - 2 * (1 - 0) = 1800, and
            // 00:10:00:00 gives 18000 - 2 * (10 - 1) = 17982.
            return 30 * seconds + tc.frames - 2 * (minutes - minutes / 10);
        }
        default:
            return 30 * seconds + tc.frames;
    }
}

nlohmann::json mapping_json(const bv_gateway_core::MediaMapping& mapping) {
    nlohmann::json show_ref = nullptr;
    if (mapping.show_ref) {
        show_ref = {{"show_id", mapping.show_ref->show_id},
                    {"plan_version", or_null(mapping.show_ref->plan_version)}};
    }
    return {{"mapping_seq", mapping.mapping_seq},
            {"mode", std::string(bv_gateway_core::wire_label(mapping.mode))},
            {"media_id", or_null(mapping.media_id)},
            {"timecode_offset_ms", or_null(mapping.timecode_offset_ms)},
            {"frame_rate", or_null(mapping.frame_rate)},
            {"show_ref", std::move(show_ref)}};
}

nlohmann::json consume_json(const SessionView::Consume& view) {
    // Empty when the clock has no reference time, which leaves the position null even while the
    // input is locked.
    const std::optional<double> now = view.ref_clock->now_ref_ms();

    bool locked = false;
    bool acquiring = false;
    double anchor_position_ms = 0.0;
    double anchor_ref_ms = 0.0;
    std::optional<brenovalt_mtc::FrameRate> rate;
    {
        auto engine = view.input_engine->lock();
        locked = engine->phase.is<InputLockPhase::Locked>();
        acquiring =
            engine->phase.is<InputLockPhase::Candidate>() || engine->phase.is<InputLockPhase::Provisional>();
        anchor_position_ms = engine->anchor_position_ms;
        anchor_ref_ms = engine->anchor_ref_ms;
        // last_observation is preferred and last_locked fills in for it; neither depends on the
        // phase, so a rate can be shown without a lock.
        if (engine->last_observation) {
            rate = engine->last_observation->timecode.rate;
        } else if (engine->last_locked) {
            rate = engine->last_locked->timecode.rate;
        }
    }
    const ClockLockState lock_state =
        locked ? ClockLockState::Locked : (acquiring ? ClockLockState::Acquiring : ClockLockState::Lost);
    std::optional<double> position;
    // The engine keeps an anchor, not a running position, so the time since the anchor is added at
    // normal speed. An anchor of 10000 ms taken at reference 5000 reads 10040 at reference 5040.
    if (locked && now) position = anchor_position_ms + (*now - anchor_ref_ms);

    const std::optional<bv_gateway_core::MediaMapping> mapping = view.mapping.snapshot();
    double offset_ms = view.timecode_offset_ms;
    // A commanded mapping overrides the view's offset only in Cloud mode and with an offset of its
    // own. The media position is the timecode position minus the result, so 3605000 with an offset
    // of 3600000 gives 5000.
    if (mapping && mapping->mode == MappingMode::Cloud && mapping->timecode_offset_ms) {
        offset_ms = static_cast<double>(*mapping->timecode_offset_ms);
    }

    nlohmann::json input = {
        {"lock_state", std::string(bv_gateway_core::wire_label(lock_state))},
        {"timecode_position_ms", or_null(position)},
        {"timecode_frames",
         position && rate ? nlohmann::json(frames_at(*rate, *position)) : nlohmann::json()},
        {"frame_rate",
         rate ? nlohmann::json(std::string(brenovalt_mtc::wire_label(*rate))) : nlohmann::json()},
        {"media_position_ms", position ? nlohmann::json(*position - offset_ms) : nlohmann::json()},
        {"timecode_offset_ms", offset_ms},
    };

    nlohmann::json document = nlohmann::json::object();
    fill_common(document, "consume", view.midi_port);
    document["input"] = std::move(input);
    fill_monitor(document, view.monitor);
    document["clock"] = state::clock_json(*view.ref_clock);
    document["local_media_id"] = or_null(view.local_media_id);
    document["commanded_mapping"] = mapping ? mapping_json(*mapping) : nlohmann::json();
    return document;
}

}  // namespace

nlohmann::json Shared::session_json() {
    // The lock is held until the document is built, so the view stays in place meanwhile. The
    // builders take an engine lock under it; code that holds an engine lock must therefore not ask
    // for the session lock, or the two could deadlock.
    auto view = session.lock();
    if (!*view) return nullptr;
    // The else branch takes any other kind as Consume, so a new kind that does not convert to it
    // fails to compile here.
    return std::visit(
        [](const auto& kind) -> nlohmann::json {
            if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, SessionView::Generate>) {
                return generate_json(kind);
            } else {
                return consume_json(kind);
            }
        },
        (*view)->kind);
}

namespace state {

nlohmann::json clock_json(const RefClock& clock) {
    // The same clamp as for outgoing messages keeps non-finite uncertainties out of the document.
    const bv_gateway_core::SourceClock quality = session::clamp_source_clock(clock.source_clock());
    const bool has_reference_time = clock.now_ref_ms().has_value();
    const bool seeded = clock.freq_from_seed();
    return {{"lock_state", std::string(bv_gateway_core::wire_label(quality.lock_state))},
            {"offset_uncertainty_ms", quality.offset_uncertainty_ms},
            {"freq_uncertainty_ppm", quality.freq_uncertainty_ppm},
            {"last_sync_age_ms", quality.last_sync_age_ms},
            {"has_reference_time", has_reference_time},
            {"freq_from_seed", seeded}};
}

}  // namespace state
}  // namespace bv_gateway_runtime
