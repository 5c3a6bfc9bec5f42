/*
 * Builds the JSON pieces of the messages a session sends and turns a finished message into compact
 * text. An UplinkEnvelope makes its connector_session_id once, when constructed, and stamps it on
 * each message it builds. message() returns a plain object that can take further fields before
 * message_text() writes it out.
 */
#include "bv_gateway_runtime/session/uplink.hpp"

#include <cmath>
#include <utility>

#include "bv_gateway_core/protocol/labels.hpp"
#include "bv_gateway_runtime/session/ulid.hpp"
#include "common/json/compact_writer.hpp"
#include "common/json/nlohmann.hpp"

namespace bv_gateway_runtime::session {

UplinkEnvelope::UplinkEnvelope(std::string display_id, std::uint64_t connector_generation)
    : display_id_(std::move(display_id)),
      connector_generation_(connector_generation),
      connector_session_id_(new_ulid()) {}

// Every call runs next_seq(), so an object built and then dropped has still asked for its number.
nlohmann::json UplinkEnvelope::message(std::string_view type) {
    nlohmann::json out = nlohmann::json::object();
    out["type"] = std::string(type);
    out["schema"] = 1;
    out["display_id"] = display_id_;
    out["connector_session_id"] = connector_session_id_;
    out["source_observation_seq"] = next_seq();
    out["connector_generation"] = connector_generation_;
    return out;
}

bv_gateway_core::SourceClock clamp_source_clock(bv_gateway_core::SourceClock clock) {
    // JSON has no NaN or infinity and nlohmann would write null for them, so such an uncertainty
    // becomes the limit constant. Finite uncertainties pass unchanged, however large.
    if (!std::isfinite(clock.offset_uncertainty_ms)) clock.offset_uncertainty_ms = kMaxUncertaintyOnWire;
    if (!std::isfinite(clock.freq_uncertainty_ppm)) clock.freq_uncertainty_ppm = kMaxUncertaintyOnWire;
    if (clock.last_sync_age_ms > kMaxSyncAgeMsOnWire) clock.last_sync_age_ms = kMaxSyncAgeMsOnWire;
    return clock;
}

nlohmann::json source_clock_json(const bv_gateway_core::SourceClock& clock) {
    return clamp_source_clock(clock).serialize();
}

nlohmann::json legs_json(const std::vector<bv_gateway_core::OutputLeg>& legs) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& leg : legs) {
        out.push_back({{"kind", std::string(bv_gateway_core::wire_label(leg.kind))},
                       {"target", leg.output_id.str()},
                       {"frame_rate", std::string(brenovalt_mtc::wire_label(leg.rate))}});
    }
    return out;
}

std::string message_text(const nlohmann::json& message) {
    return common::json::write_compact(common::json::from_nlohmann(message));
}

}  // namespace bv_gateway_runtime::session
