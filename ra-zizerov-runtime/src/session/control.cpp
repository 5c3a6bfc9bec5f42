/*
 * Turns one control frame from the authority into a ControlOutcome: a status to send, a disconnect
 * with its delay, or nothing. handle_control parses the text, applies a start or stop to the
 * engine under its lock, and lets dispatch choose the answer from what the engine returned. A
 * start must first resolve to configured legs and find a reference time; failing either, it is
 * refused without reaching the engine. The functions here send nothing themselves, since the
 * connection that called them acts on the outcome.
 */
#include <utility>
#include <vector>

#include "bv_gateway_core/protocol/control_message.hpp"
#include "bv_gateway_core/protocol/labels.hpp"
#include "bv_gateway_runtime/session/output_status.hpp"
#include "common/debug_text.hpp"
#include "common/float_text.hpp"
#include "common/log.hpp"
#include "common/log_line.hpp"
#include "session/log_target.hpp"

namespace bv_gateway_runtime::session {

using bv_gateway_core::Applied;
using bv_gateway_core::ControlMessage;
using bv_gateway_core::OutputState;
using common::log::Field;
using common::log::plain_field;
using common::log::text_field;

namespace {

// Wording for the log only; the status sent back carries the code itself. A code not listed here
// gets the last text.
std::string_view refusal_text(std::string_view code) {
    if (code == "unsupported_frame_rate") return "unusable frame rate (or half an output descriptor)";
    if (code == "no_output_legs") return "no output leg is configured — nothing to emit on";
    return "no configured leg for this kind";
}

std::string optional_label(const std::optional<std::string>& label) {
    return common::debug_text::optional(label, common::debug_text::quoted);
}

std::vector<Field> command_fields(std::string_view output_id, std::uint64_t seq) {
    std::vector<Field> fields;
    fields.push_back(text_field("output", std::string(output_id)));
    fields.push_back(plain_field("seq", std::to_string(seq)));
    return fields;
}

// The status names the output and sequence number of the refused command, not those of the plan
// the engine may still hold, so the authority can match the refusal to what it sent.
ControlOutcome refusal(const SessionConfig& settings, std::string_view connector_session_id,
                       std::string output_id, std::uint64_t seq, std::string_view code,
                       const SharedEngine& engine, const bv_gateway_core::SourceClock& quality) {
    return ControlOutcome{
        ControlOutcome::Reply{build_status(settings, connector_session_id, std::move(output_id), seq,
                                           OutputState::Refused, std::string(code), engine, quality)}};
}

// An engine with nothing to report, such as an idle one, leads to no reply at all.
ControlOutcome status_reply(std::optional<bv_gateway_core::SourceOutputStatus> status) {
    if (!status) return ControlOutcome{ControlOutcome::Nothing{}};
    return ControlOutcome{ControlOutcome::Reply{std::move(*status)}};
}

// An accepted command is answered with the engine's state, whose output id and sequence come from
// the engine. A refused one is answered with the command's own output_id and seq. A stale one gets
// no answer.
ControlOutcome dispatch(const Applied& applied, const SessionConfig& settings, const SharedEngine& engine,
                        const RefClock& clock, const SendFailures& send_failures,
                        std::string_view connector_session_id, std::string output_id, std::uint64_t seq,
                        const bv_gateway_core::SourceClock& quality) {
    switch (applied.kind()) {
        case Applied::Kind::Accepted:
            return status_reply(current_status(settings, engine, clock, send_failures, connector_session_id));
        case Applied::Kind::IgnoredStale:
            return ControlOutcome{ControlOutcome::Nothing{}};
        case Applied::Kind::Refused:
            break;
    }
    return refusal(settings, connector_session_id, std::move(output_id), seq, applied.reason(), engine,
                   quality);
}

}  // namespace

ControlOutcome handle_control(const SessionConfig& settings, const SharedEngine& engine,
                              const RefClock& clock, const SendFailures& send_failures, std::string_view text,
                              std::string_view connector_session_id) {
    auto message = ControlMessage::deserialize(text);
    if (!message) {
        // The Nothing outcome keeps the connection up, so one malformed frame does not end the
        // session.
        common::log::warn(kLogTarget, "unparseable control frame ignored: {}", message.error().to_string());
        return ControlOutcome{ControlOutcome::Nothing{}};
    }
    // Read once, so that the engine's decision, the warning below and a refusal all rest on the
    // same clock reading. current_status takes its own reading for an accepted command.
    const auto quality = clock.source_clock();

    if (const auto* start = std::get_if<ControlMessage::OutputTimelineStart>(&message->body)) {
        const auto& output_id = start->output.output_id;
        const std::uint64_t seq = start->output_seq;
        // Yields either the legs to emit on or a refusal with its code. This needs only the
        // command and the configured legs, so the engine is not locked yet.
        auto legs = bv_gateway_core::engine::resolve_legs(start->output, settings.legs);
        if (const auto* refused = std::get_if<bv_gateway_core::LegRefusal>(&legs)) {
            auto fields = command_fields(output_id, seq);
            fields.push_back(plain_field("kind", bv_gateway_core::optional_text_form(start->output.kind)));
            fields.push_back(plain_field("frame_rate", optional_label(start->output.frame_rate)));
            common::log::write(
                spdlog::level::warn, kLogTarget,
                fmt::format("output_timeline_start refused: {}", refusal_text(refused->reason)), fields);
            return refusal(settings, connector_session_id, output_id, seq, refused->reason, engine, quality);
        }
        // Without a measured clock offset there is no reference time to place the timeline
        // against. The start is refused here and the engine keeps the plan it had.
        const auto now = clock.now_ref_ms();
        if (!now) {
            common::log::write(
                spdlog::level::warn, kLogTarget,
                "output_timeline_start refused: no reference time (no clock offset measured yet)",
                command_fields(output_id, seq));
            return refusal(settings, connector_session_id, output_id, seq, "armed_requirements_unmet", engine,
                           quality);
        }
        // Only a starting value, overwritten under the lock below.
        Applied applied = Applied::IgnoredStale;
        bool requirements_unmet = false;
        {
            // The lock must end with this block: dispatch goes on to current_status or
            // build_status, and both lock the engine themselves.
            auto locked = engine->lock();
            applied = locked->apply_start(*start, std::get<std::vector<bv_gateway_core::OutputLeg>>(legs),
                                          quality, *now);
            // Read under the same lock as apply_start, so that no other command can replace the
            // plan in between.
            requirements_unmet = locked->plan() && !locked->plan()->requirements_met;
        }
        common::log::write(spdlog::level::info, kLogTarget,
                           fmt::format("output_timeline_start → {}", applied.to_string()),
                           command_fields(output_id, seq));
        // Checked only for an accepted start, because after a stale or refused one the plan may be
        // an earlier one. The output stays armed; this branch merely logs the clock figures, and
        // the status carries the same fact in armed_despite_requirements.
        if (applied == Applied::Accepted && requirements_unmet) {
            auto fields = command_fields(output_id, seq);
            fields.push_back(plain_field("offset_uncertainty_ms",
                                         common::float_text::full_decimal(quality.offset_uncertainty_ms)));
            fields.push_back(plain_field("freq_uncertainty_ppm",
                                         common::float_text::full_decimal(quality.freq_uncertainty_ppm)));
            fields.push_back(plain_field("last_sync_age_ms", std::to_string(quality.last_sync_age_ms)));
            common::log::write(
                spdlog::level::warn, kLogTarget,
                "armed DESPITE unmet armed_requirements — the show runs on a clock outside the "
                "authority's budget",
                fields);
        }
        return dispatch(applied, settings, engine, clock, send_failures, connector_session_id, output_id, seq,
                        quality);
    }

    if (const auto* stop = std::get_if<ControlMessage::OutputTimelineStop>(&message->body)) {
        Applied applied = Applied::IgnoredStale;
        {
            // As with a start, the lock is released before dispatch needs it again.
            auto locked = engine->lock();
            applied = locked->apply_stop(*stop);
        }
        common::log::write(spdlog::level::info, kLogTarget,
                           fmt::format("output_timeline_stop → {}", applied.to_string()),
                           command_fields(stop->output_id, stop->output_seq));
        return dispatch(applied, settings, engine, clock, send_failures, connector_session_id,
                        stop->output_id, stop->output_seq, quality);
    }

    // The engine is not touched here. The delay travels through the connection to run_session,
    // which waits that long before connecting again.
    if (const auto* disconnect = std::get_if<ControlMessage::SourceDisconnect>(&message->body)) {
        return ControlOutcome{ControlOutcome::Disconnect{disconnect->reason.value_or("unspecified"),
                                                         disconnect->retry_after_ms}};
    }

    // Answers with the present status and changes nothing in the engine, so a repeated request
    // does no harm to a running output.
    if (std::holds_alternative<ControlMessage::SourceResyncRequest>(message->body)) {
        return status_reply(current_status(settings, engine, clock, send_failures, connector_session_id));
    }

    // Message kinds not handled above are ignored without a reply or a log line.
    return ControlOutcome{ControlOutcome::Nothing{}};
}

}  // namespace bv_gateway_runtime::session
