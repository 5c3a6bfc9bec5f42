/*
 * Builds the JSON messages that tell the far end which media is playing and at what position, and
 * keeps the state that decides which message is due. forward answers input events, and reassert
 * starts a timeline from the engine's current anchor; both go through start_timeline, which mints
 * an instance id and clears what was held back. Both stay silent when there is no media id to
 * assert. They share the active instance, the pending flags and the held stop reason with
 * heartbeat and adopt_mapping. A mapping in Cloud mode overrides the local media id and offset.
 */
#include "bv_gateway_runtime/consume/uplink.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "bv_gateway_core/protocol/labels.hpp"
#include "common/log.hpp"
#include "common/number_text.hpp"
#include "common/saturating.hpp"
#include "common/text.hpp"
#include "consume/log_target.hpp"

namespace bv_gateway_runtime::consume {

using bv_gateway_core::ClockLockState;
using bv_gateway_core::InputEvent;
using bv_gateway_core::MappingMode;
using bv_gateway_core::MediaMapping;
using bv_gateway_core::SourceClock;

namespace {

// Largest clock offset uncertainty at which positions are still sent; exactly 50 ms passes.
constexpr double kAnchorUncertaintyMs = 50.0;
constexpr std::string_view kSourceLost = "source_lost";

// An id that trims to nothing counts as absent, so a blank setting makes the uplink quiet and is
// not sent as an empty id.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto view = common::text::trim(*text);
    if (view.empty()) return std::nullopt;
    return std::string(view);
}

// JSON has no NaN or infinity, and nlohmann::json would write them as null.
double finite_or(double value, double fallback) {
    return std::isfinite(value) ? value : fallback;
}

nlohmann::json source_object() {
    return {{"kind", "timecode_receiver"}, {"system", "ra-zizerov"}};
}

}  // namespace

// Gates timeline starts and updates: forward and reassert send no position while this is false.
// Stops and heartbeats do not depend on it.
bool anchor_worthy(const SourceClock& clock) {
    const bool state_ok =
        clock.lock_state == ClockLockState::Locked || clock.lock_state == ClockLockState::Degraded;
    // A NaN uncertainty fails the comparison too.
    return state_ok && clock.offset_uncertainty_ms <= kAnchorUncertaintyMs;
}

// Negative values and NaN become 0, since the negated test catches both. Others are rounded, not
// cut off: 1234.5 gives 1235.
std::uint64_t wire_ms(double value) {
    if (!(value > 0.0)) return 0;
    return common::saturating_cast<std::uint64_t>(std::round(value));
}

// A non-finite clock uncertainty goes out as the wire maximum, while a non-finite sigma goes out
// as 0.
nlohmann::json source_quality_json(const SourceClock& clock, double sigma_ms) {
    return {{"source_lock_state", std::string(bv_gateway_core::wire_label(clock.lock_state))},
            {"source_uncertainty_ms", finite_or(clock.offset_uncertainty_ms, session::kMaxUncertaintyOnWire)},
            {"rate_error_ppm", finite_or(clock.freq_uncertainty_ppm, session::kMaxUncertaintyOnWire)},
            {"jitter_rms_ms", finite_or(sigma_ms, 0.0)}};
}

Uplink::Uplink(const ConsumeConfig& config, std::optional<MediaMapping> mapping)
    : envelope_(config.session_config.display_id, config.session_config.connector_generation),
      mapping_(std::move(mapping)) {}

// A Cloud mapping that carries an id wins even if the id is blank: the result is then empty, with
// no fallback to the local id. A Cloud mapping without an id does fall back.
std::optional<std::string> Uplink::media_id(const ConsumeConfig& config) const {
    if (mapping_ && mapping_->mode == MappingMode::Cloud && mapping_->media_id)
        return trimmed(mapping_->media_id);
    return trimmed(config.local_media_id);
}

// Suspended forbids asserting an id, but media_id still yields the local one, which heartbeat
// reports.
std::optional<std::string> Uplink::assertable_media_id(const ConsumeConfig& config) const {
    if (mapping_ && mapping_->mode == MappingMode::Suspended) return std::nullopt;
    return media_id(config);
}

bool Uplink::quiet(const ConsumeConfig& config) const {
    return !assertable_media_id(config).has_value();
}

// Decided separately from the media id, so a Cloud mapping may replace the id and leave the local
// offset in force.
double Uplink::timecode_offset_ms(const ConsumeConfig& config) const {
    if (mapping_ && mapping_->mode == MappingMode::Cloud && mapping_->timecode_offset_ms)
        return static_cast<double>(*mapping_->timecode_offset_ms);
    return config.timecode_offset_ms;
}

// The counter only goes up, so an id is not reused by this uplink; the first one ends in 1.
std::string Uplink::mint_instance() {
    ++instance_counter_;
    return fmt::format("mtc-{}-{}", connector_session_id(), instance_counter_);
}

// Returns whether the asserted media or the offset changed while there is something to assert, so
// the old values must be read before the mapping is replaced. Leaving suspension counts as a
// change, because no id was asserted before. Going quiet drops the active instance without
// building a stop message.
bool Uplink::adopt_mapping(const ConsumeConfig& config, MediaMapping mapping) {
    const auto media_before = assertable_media_id(config);
    const double offset_before = timecode_offset_ms(config);
    mapping_ = std::move(mapping);
    if (quiet(config)) {
        active_instance_.reset();
        pending_start_ = false;
        pending_discontinuity_ = false;
        // While suspended, a stop that was already asserted stays in the heartbeats.
        if (mapping_->mode != MappingMode::Suspended) stop_reason_held_ = false;
        return false;
    }
    return assertable_media_id(config) != media_before || timecode_offset_ms(config) != offset_before;
}

Outgoing Uplink::session_start(const ConsumeConfig& config, const RefClock& clock) {
    auto message = envelope_.message("source_session_start");
    message["connector_id"] = config.session_config.connector_id;
    message["source"] = source_object();
    message["capabilities"] = nlohmann::json::array({"commanded_media_mapping"});
    message["source_clock"] = session::source_clock_json(clock.source_clock());
    return {session::message_text(message), "session_start send failed"};
}

// A new lock is a discontinuity only if a timeline is running; without one the next start is an
// ordinary media_change.
void Uplink::hold_start(bool new_lock) {
    pending_start_ = true;
    if (new_lock && active_instance_) pending_discontinuity_ = true;
}

std::optional<Outgoing> Uplink::forward(const InputEvent& event, const ConsumeConfig& config,
                                        const RefClock& clock) {
    const auto media = assertable_media_id(config);
    if (!media) return std::nullopt;

    if (event.get_if<InputEvent::Lost>()) {
        pending_start_ = false;
        pending_discontinuity_ = false;
        // With no running timeline there is nothing to stop, and no stop reason is held either.
        if (!active_instance_) return std::nullopt;
        active_instance_.reset();
        // Heartbeats repeat the stop from here on, until start_timeline or a quiet mapping that is
        // not Suspended clears it.
        stop_reason_held_ = true;
        auto message = envelope_.message("source_timeline_stop");
        message["reason"] = kSourceLost;
        return Outgoing{session::message_text(message), "timeline_stop send failed"};
    }

    // An event that is not Lost must hold Locked here.
    const auto& locked = *event.get_if<InputEvent::Locked>();
    // Kept even if this event is held back, because reassert has no sigma of its own to send.
    last_sigma_ms_ = locked.sigma_ms;
    // A timecode position of 10000 ms with an offset of 12000 gives -2000: the media starts in 2
    // seconds, so the start is held. Exactly 0 is sent.
    const double position = locked.position_ms - timecode_offset_ms(config);
    if (position < 0.0) {
        common::log::info(kLogTarget, "locked {} ms before media start — holding",
                          common::number_text::fixed(-position, 0));
        hold_start(!locked.correction);
        return std::nullopt;
    }
    const auto quality = clock.source_clock();
    if (!anchor_worthy(quality)) {
        hold_start(!locked.correction);
        common::log::warn(kLogTarget, "anchor suppressed: gateway clock not anchor-worthy yet");
        return std::nullopt;
    }
    if (locked.correction) {
        // An update needs the id of a running timeline; without one the correction only marks a
        // start as pending.
        if (!active_instance_) {
            pending_start_ = true;
            return std::nullopt;
        }
        return Outgoing{
            session::message_text(timeline_update_json(position, locked.ref_ms, locked.sigma_ms, quality)),
            "timeline_update send failed"};
    }
    // A new lock replaces a running timeline, so it is a discontinuity even when nothing was held
    // back before it.
    const std::string_view reason =
        pending_discontinuity_ || active_instance_ ? "hard_discontinuity" : "media_change";
    return start_timeline(config, reason, *media, position, locked.ref_ms, locked.sigma_ms, quality,
                          "timeline_start send failed");
}

// Starts a new timeline from the engine's state without waiting for an input event. A reason given
// by the caller wins over the one derived from the pending discontinuity. If the clock or position
// does not allow a start yet, it is marked as pending.
std::optional<Outgoing> Uplink::reassert(std::optional<std::string_view> reason, const ConsumeConfig& config,
                                         const SharedInputEngine& engine, const RefClock& clock) {
    const auto media = assertable_media_id(config);
    if (!media) return std::nullopt;
    const auto now = clock.now_ref_ms();
    if (!now) return std::nullopt;

    bool locked = false;
    double anchor_position = 0.0;
    double anchor_ref = 0.0;
    {
        // Phase and anchor are copied under one hold of the lock so that they belong together, and
        // the lock is released before the message is built.
        auto held = engine->lock();
        locked = held->phase.is<bv_gateway_core::InputLockPhase::Locked>();
        anchor_position = held->anchor_position_ms;
        anchor_ref = held->anchor_ref_ms;
    }
    if (!locked) {
        pending_start_ = false;
        return std::nullopt;
    }
    const auto quality = clock.source_clock();
    if (!anchor_worthy(quality)) {
        pending_start_ = true;
        return std::nullopt;
    }
    // Moves the anchor on to now at normal speed: position 60000 at reference 1000000, read at
    // 1002500 with an offset of 500, gives 62000.
    const double position = anchor_position + (*now - anchor_ref) - timecode_offset_ms(config);
    if (position < 0.0) {
        pending_start_ = true;
        return std::nullopt;
    }
    const std::string_view chosen =
        reason ? *reason : (pending_discontinuity_ ? "hard_discontinuity" : "media_change");
    return start_timeline(config, chosen, *media, position, *now, last_sigma_ms_, quality,
                          "reassert send failed");
}

// Replaces any running instance. The state changes when the message is built, not when it has been
// sent.
Outgoing Uplink::start_timeline(const ConsumeConfig& config, std::string_view reason,
                                const std::string& media_id, double position_ms, double observed_at_ms,
                                double sigma_ms, const SourceClock& clock, std::string_view failure_context) {
    auto instance = mint_instance();
    auto message =
        timeline_start_json(config, instance, reason, media_id, position_ms, observed_at_ms, sigma_ms, clock);
    active_instance_ = std::move(instance);
    stop_reason_held_ = false;
    pending_start_ = false;
    pending_discontinuity_ = false;
    return {session::message_text(message), failure_context};
}

// Position and observation time must describe the same instant: forward passes those of the lock
// event, reassert the position moved on to now together with now.
nlohmann::json Uplink::timeline_start_json(const ConsumeConfig& config, const std::string& instance_id,
                                           std::string_view reason, const std::string& media_id,
                                           double position_ms, double observed_at_ms, double sigma_ms,
                                           const SourceClock& clock) {
    auto message = envelope_.message("source_timeline_start");
    message["connector_id"] = config.session_config.connector_id;
    message["source"] = source_object();
    message["source_timeline_instance_id"] = instance_id;
    message["reason"] = reason;
    message["timeline_kind"] = "item_relative";
    message["source_observed_at_brenovalt_reference_time_ms"] = wire_ms(observed_at_ms);
    message["timeline_position_ms"] = wire_ms(position_ms);
    message["timeline_rate"] = 1.0;
    message["media"] = {{"media_id", media_id}};
    message["source_quality"] = source_quality_json(clock, sigma_ms);
    message["source_clock"] = session::source_clock_json(clock);
    return message;
}

// Keeps the running instance id, unlike a start; forward calls this only while an instance is
// active.
nlohmann::json Uplink::timeline_update_json(double position_ms, double observed_at_ms, double sigma_ms,
                                            const SourceClock& clock) {
    auto message = envelope_.message("source_timeline_update");
    message["source_timeline_instance_id"] = active_instance_.value_or(std::string());
    message["reason"] = "position_residual_threshold";
    message["source_observed_at_brenovalt_reference_time_ms"] = wire_ms(observed_at_ms);
    message["timeline_position_ms"] = wire_ms(position_ms);
    message["timeline_rate"] = 1.0;
    message["source_quality"] = source_quality_json(clock, sigma_ms);
    message["source_clock"] = session::source_clock_json(clock);
    return message;
}

// Repeats the current state. forward drops the instance before it holds a stop reason, and
// start_timeline clears that reason, so a heartbeat carries the stop or the active instance, not
// both.
Outgoing Uplink::heartbeat(const ConsumeConfig& config, const RefClock& clock) {
    auto message = envelope_.message("source_heartbeat");
    message["source_clock"] = session::source_clock_json(clock.source_clock());
    if (stop_reason_held_) message["asserted_stop"] = {{"reason", kSourceLost}};
    if (active_instance_) message["active_source_timeline_instance_id"] = *active_instance_;
    if (mapping_ && mapping_->mode != MappingMode::Local) {
        // Reports the values in effect, so fields that the mapping leaves out show the local ones.
        // The offset is rounded to whole milliseconds: 12.5 becomes 13.
        nlohmann::json applied = {{"mapping_seq", mapping_->mapping_seq},
                                  {"mode", std::string(bv_gateway_core::wire_label(mapping_->mode))},
                                  {"timecode_offset_ms", common::saturating_cast<std::int64_t>(
                                                             std::round(timecode_offset_ms(config)))}};
        if (auto media = media_id(config)) applied["media_id"] = *media;
        if (config.session_rate)
            applied["frame_rate"] = std::string(brenovalt_mtc::wire_label(*config.session_rate));
        message["applied_media_mapping"] = std::move(applied);
    }
    return {session::message_text(message), "heartbeat send failed"};
}

}  // namespace bv_gateway_runtime::consume
