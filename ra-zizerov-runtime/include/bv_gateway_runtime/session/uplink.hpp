#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bv_gateway_core/engine/output_leg.hpp"
#include "bv_gateway_core/protocol/source_clock.hpp"

namespace bv_gateway_runtime::session {

// The uplink wire of one authority connection: its connector session id (a
// fresh ULID) and its observation sequence, which every message of the
// connection shares, 1 on the session start.
class UplinkEnvelope {
public:
    // A new connector session id and a sequence at 0.
    UplinkEnvelope(std::string display_id, std::uint64_t connector_generation);

    [[nodiscard]] const std::string& connector_session_id() const { return connector_session_id_; }
    [[nodiscard]] std::uint64_t last_seq() const { return seq_; }

    // Raises the sequence and returns the new number.
    std::uint64_t next_seq() { return ++seq_; }

    // A message object of `type` with the six envelope members, the next
    // sequence number taken.
    [[nodiscard]] nlohmann::json message(std::string_view type);

private:
    std::string display_id_;
    std::uint64_t connector_generation_;
    std::string connector_session_id_;
    std::uint64_t seq_ = 0;
};

// Largest uncertainty and sync age sent up; larger (and non-finite) values
// are sent as these.
inline constexpr double kMaxUncertaintyOnWire = 1e9;
inline constexpr std::uint64_t kMaxSyncAgeMsOnWire = 1'000'000'000;

// The clock quality with its non-finite uncertainties and its sync age held
// at the wire's limits.
[[nodiscard]] bv_gateway_core::SourceClock clamp_source_clock(bv_gateway_core::SourceClock clock);

// "source_clock": the four members, clamped.
[[nodiscard]] nlohmann::json source_clock_json(const bv_gateway_core::SourceClock& clock);

// "legs": one {"kind", "target", "frame_rate"} per leg, in order.
[[nodiscard]] nlohmann::json legs_json(const std::vector<bv_gateway_core::OutputLeg>& legs);

// Compact JSON text, keys in alphabetical order, doubles in the project's one
// float form.
[[nodiscard]] std::string message_text(const nlohmann::json& message);

}  // namespace bv_gateway_runtime::session
