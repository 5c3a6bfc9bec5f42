/*
 * Carries a commanded mapping from its verdict to its effect. The cell in config.mapping is what
 * the next connection's uplink starts from, while the uplink's own mapping governs the current
 * one. An applied mapping therefore goes into both, one that needs a restart only into the cell,
 * and a stale or refused one into neither. The message returned is not sent here; that is the
 * caller's part.
 */
#include "consume/mapping_handling.hpp"

#include <variant>

#include "bv_gateway_core/protocol/labels.hpp"
#include "bv_gateway_runtime/consume/mapping_intake.hpp"
#include "common/log.hpp"
#include "common/number_text.hpp"
#include "consume/log_target.hpp"

namespace bv_gateway_runtime::consume {

std::optional<Outgoing> handle_commanded_mapping(const ConsumeConfig& config, Uplink& uplink,
                                                 const SharedInputEngine& engine, const RefClock& clock,
                                                 const bv_gateway_core::MediaMapping& mapping) {
    const auto seq = mapping.mapping_seq;
    // A copy re-sent before the requested restart has landed would fire the
    // restart again and end the next session right after its set-up.
    auto verdict = uplink.restart_already_requested(seq) ? IntakeVerdict{IntakeVerdict::Stale{}}
                                                         : intake_mapping(config, uplink.mapping(), mapping);

    if (std::holds_alternative<IntakeVerdict::Stale>(verdict.kind)) {
        common::log::info(kLogTarget, "media_mapping seq {} not newer than applied — ignored", seq);
        return std::nullopt;
    }
    if (auto* refused = std::get_if<IntakeVerdict::Refused>(&verdict.kind)) {
        common::log::warn(kLogTarget,
                          "media_mapping seq {} refused whole ({}) — a mapping is never partially applied",
                          seq, refused->reason);
        return std::nullopt;
    }
    if (auto* restart = std::get_if<IntakeVerdict::Restart>(&verdict.kind)) {
        // The cell is filled before the signal fires, so the session that follows finds the
        // mapping there.
        if (config.mapping.store_and_request_restart(mapping)) {
            // The uplink still holds the old mapping: with seq 6 applied and seq 7 requested, a
            // second copy of 7 would pass as newer without this note.
            uplink.note_restart_requested(seq);
            common::log::info(
                kLogTarget,
                "media_mapping seq {} commands frame rate {} — restarting the session to apply it", seq,
                restart->frame_rate);
        } else {
            // Nothing was stored or noted, so the mapping in force stays, and a re-sent copy is
            // judged afresh and warned about again.
            common::log::warn(
                kLogTarget,
                "media_mapping seq {} commands frame rate {}, which needs a session restart this build "
                "cannot perform — mapping refused whole",
                seq, restart->frame_rate);
        }
        return std::nullopt;
    }

    config.mapping.store(mapping);
    const bool changed = uplink.adopt_mapping(config, mapping);
    common::log::info(
        kLogTarget, "applied media_mapping seq {} mode {} (media {}, offset {} ms)", seq,
        bv_gateway_core::wire_label(mapping.mode),
        uplink.media_id(config).value_or("none — waiting for a commanded mapping from the cloud player"),
        common::number_text::shortest(uplink.timecode_offset_ms(config)));
    // A newer mapping that changes nothing for the uplink is still stored, but calls for no
    // re-assertion.
    if (!changed) return std::nullopt;
    return uplink.reassert("media_change", config, engine, clock);
}

}  // namespace bv_gateway_runtime::consume
