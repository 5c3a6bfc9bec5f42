/*
 * Judges a commanded mapping without changing any state. Staleness comes first, then completeness,
 * and last the frame rate the mapping asks for against the one the session runs with. An equal
 * rate can be applied in place; a different one needs a restart. An empty rate means that none is
 * declared, and it is compared like the others.
 */
#include "bv_gateway_runtime/consume/mapping_intake.hpp"

#include "common/text.hpp"

namespace bv_gateway_runtime::consume {

using bv_gateway_core::MappingMode;
using bv_gateway_core::MediaMapping;

namespace {

bool blank(const std::optional<std::string>& text) {
    return !text || common::text::trim(*text).empty();
}

}  // namespace

IntakeVerdict intake_mapping(const ConsumeConfig& config, const std::optional<MediaMapping>& applied,
                             const MediaMapping& commanded) {
    // An equal number is stale too: with 5 applied, 4 and 5 are dropped and 6 goes on. With
    // nothing applied, every number is judged.
    if (applied && commanded.mapping_seq <= applied->mapping_seq) return {IntakeVerdict::Stale{}};
    if (commanded.mode == MappingMode::Cloud && (blank(commanded.media_id) || !commanded.timecode_offset_ms))
        return {IntakeVerdict::Refused{"cloud mapping without media_id + timecode_offset_ms"}};
    if (commanded.timecode_offset_ms && *commanded.timecode_offset_ms < 0)
        return {IntakeVerdict::Refused{"negative timecode_offset_ms"}};

    std::optional<brenovalt_mtc::FrameRate> target;
    switch (commanded.mode) {
        case MappingMode::Cloud:
            if (commanded.frame_rate) {
                target = brenovalt_mtc::frame_rate_from_wire_label(*commanded.frame_rate);
                if (!target) return {IntakeVerdict::Refused{"frame_rate outside the wire vocabulary"}};
            } else {
                target = config.configured_rate;
            }
            break;
        case MappingMode::Local:
            target = config.configured_rate;
            break;
        case MappingMode::Suspended:
            // Aiming at the session's own rate, set or empty, makes suspending end in Apply, never
            // in a restart.
            target = config.session_rate;
            break;
    }

    if (target) {
        if (config.session_rate == target) return {IntakeVerdict::Apply{}};
        return {IntakeVerdict::Restart{std::string(brenovalt_mtc::wire_label(*target))}};
    }
    // No rate is wanted: a session that declares none already fits, while one with a fixed rate
    // has to restart to lose it.
    if (!config.session_rate) return {IntakeVerdict::Apply{}};
    return {IntakeVerdict::Restart{"from stream"}};
}

std::optional<brenovalt_mtc::FrameRate> effective_declared_rate(
    const std::optional<MediaMapping>& mapping, std::optional<brenovalt_mtc::FrameRate> fallback) {
    if (mapping && mapping->mode == MappingMode::Cloud && mapping->frame_rate) {
        // An unknown label is not an error here; it falls through to the fallback, as do the other
        // modes.
        if (auto rate = brenovalt_mtc::frame_rate_from_wire_label(*mapping->frame_rate)) return rate;
    }
    return fallback;
}

}  // namespace bv_gateway_runtime::consume
