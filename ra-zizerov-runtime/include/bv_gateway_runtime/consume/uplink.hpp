#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bv_gateway_core/input/input_event.hpp"
#include "bv_gateway_core/protocol/media_mapping.hpp"
#include "bv_gateway_core/protocol/source_clock.hpp"
#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "bv_gateway_runtime/consume/consume_config.hpp"
#include "bv_gateway_runtime/session/uplink.hpp"

namespace bv_gateway_runtime::consume {

// One message for the authority, and the context its send failure carries.
struct Outgoing {
    std::string text;
    std::string_view failure_context;
};

// The clock is good enough to anchor a timeline: locked or degraded, with an
// offset uncertainty of at most 50 ms.
[[nodiscard]] bool anchor_worthy(const bv_gateway_core::SourceClock& clock);

// The per-connection state of the source uplink: the applied mapping, the
// connection's envelope, the active timeline and the held start. It decides
// what each engine event, re-assertion and heartbeat sends; the connection
// sends it. Every state change is made before the message is returned.
class Uplink {
public:
    // A fresh connector session id; the session start takes sequence 1.
    Uplink(const ConsumeConfig& config, std::optional<bv_gateway_core::MediaMapping> mapping);

    [[nodiscard]] const std::string& connector_session_id() const { return envelope_.connector_session_id(); }
    [[nodiscard]] const std::optional<bv_gateway_core::MediaMapping>& mapping() const { return mapping_; }
    [[nodiscard]] const std::optional<std::string>& active_instance() const { return active_instance_; }
    [[nodiscard]] bool pending_start() const { return pending_start_; }
    [[nodiscard]] bool pending_discontinuity() const { return pending_discontinuity_; }
    [[nodiscard]] std::uint64_t last_seq() const { return envelope_.last_seq(); }

    // The effective media id: a "cloud" mapping's, else the configured one;
    // trimmed, none when blank.
    [[nodiscard]] std::optional<std::string> media_id(const ConsumeConfig& config) const;
    // None while the mapping is "suspended", else media_id.
    [[nodiscard]] std::optional<std::string> assertable_media_id(const ConsumeConfig& config) const;
    // Nothing is asserted, updated or stopped.
    [[nodiscard]] bool quiet(const ConsumeConfig& config) const;
    // A "cloud" mapping's offset, else the configured one.
    [[nodiscard]] double timecode_offset_ms(const ConsumeConfig& config) const;

    // "mtc-{connector session id}-{n}" with n counting from 1.
    std::string mint_instance();

    // Makes the mapping the applied one; true when the assertable media id
    // or the effective offset changed.
    bool adopt_mapping(const ConsumeConfig& config, bv_gateway_core::MediaMapping mapping);

    // A restart was requested for this sequence on this connection: repeats
    // at or below it are stale until the session ends.
    void note_restart_requested(std::uint64_t mapping_seq) { restart_requested_seq_ = mapping_seq; }
    [[nodiscard]] bool restart_already_requested(std::uint64_t mapping_seq) const {
        return restart_requested_seq_ && mapping_seq <= *restart_requested_seq_;
    }

    // "source_session_start".
    [[nodiscard]] Outgoing session_start(const ConsumeConfig& config, const RefClock& clock);

    // What one engine event sends, if anything.
    std::optional<Outgoing> forward(const bv_gateway_core::InputEvent& event, const ConsumeConfig& config,
                                    const RefClock& clock);

    // A new timeline from the engine's current lock at the reference time
    // now, if everything needed is there.
    std::optional<Outgoing> reassert(std::optional<std::string_view> reason, const ConsumeConfig& config,
                                     const SharedInputEngine& engine, const RefClock& clock);

    // "source_heartbeat" with a fresh clock quality.
    [[nodiscard]] Outgoing heartbeat(const ConsumeConfig& config, const RefClock& clock);

    // The message objects; the first two take the next sequence number.
    nlohmann::json timeline_start_json(const ConsumeConfig& config, const std::string& instance_id,
                                       std::string_view reason, const std::string& media_id,
                                       double position_ms, double observed_at_ms, double sigma_ms,
                                       const bv_gateway_core::SourceClock& clock);
    nlohmann::json timeline_update_json(double position_ms, double observed_at_ms, double sigma_ms,
                                        const bv_gateway_core::SourceClock& clock);

private:
    void hold_start(bool new_lock);
    Outgoing start_timeline(const ConsumeConfig& config, std::string_view reason, const std::string& media_id,
                            double position_ms, double observed_at_ms, double sigma_ms,
                            const bv_gateway_core::SourceClock& clock, std::string_view failure_context);

    session::UplinkEnvelope envelope_;
    std::optional<bv_gateway_core::MediaMapping> mapping_;
    std::optional<std::string> active_instance_;
    bool stop_reason_held_ = false;  // "source_lost", until the next start
    std::uint64_t instance_counter_ = 0;
    double last_sigma_ms_ = 0.0;
    bool pending_start_ = false;
    bool pending_discontinuity_ = false;
    std::optional<std::uint64_t> restart_requested_seq_;
};

// "source_quality": lock state, uncertainties (1e9 when not finite) and the
// sigma (0 when not finite).
[[nodiscard]] nlohmann::json source_quality_json(const bv_gateway_core::SourceClock& clock, double sigma_ms);

// A time or position for the wire: rounded half away from zero, 0 when
// negative or not a number.
[[nodiscard]] std::uint64_t wire_ms(double value);

}  // namespace bv_gateway_runtime::consume
