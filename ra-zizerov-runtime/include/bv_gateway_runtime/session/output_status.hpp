#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bv_gateway_core/engine/output_engine.hpp"
#include "bv_gateway_core/protocol/status.hpp"
#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "bv_gateway_runtime/engines.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "bv_gateway_runtime/session/settings.hpp"
#include "common/labelled_mutex.hpp"

namespace bv_gateway_runtime::session {

// What failed in the session's outputs: the largest number of consecutive
// MIDI send failures over the MIDI outputs (written by the emitter after
// every batch), the worst condition of the MIDI outputs (written by the
// emitter at every round: a destination or server gone, or a server that
// runs no cycles), how many LTC outputs do not reach their devices (kept by
// their workers: a failed stream counts until the session ends, one whose
// device went away until it is attached again), and how many LTC outputs'
// servers run no cycles now (kept by their workers).
struct OutputFailures {
    std::atomic<std::uint32_t> midi_sends{0};
    std::atomic<midi::PortCondition> midi_condition{midi::PortCondition::Serving};
    std::atomic<std::uint32_t> ltc_outputs_down{0};
    std::atomic<std::uint32_t> ltc_stalled{0};
};
using SendFailures = std::shared_ptr<const OutputFailures>;

// Send failures in a row from which an armed or rolling output reports "fault".
inline constexpr std::uint32_t kFaultSendFailures = 4;

// The reason an armed or rolling output reports "fault" for, if any.
[[nodiscard]] std::optional<std::string_view> fault_reason(const OutputFailures& failures);

// What the connection does after a control message.
struct ControlOutcome {
    struct Reply {
        bv_gateway_core::SourceOutputStatus status;
    };
    struct Disconnect {
        std::string reason;
        std::uint64_t retry_after_ms = 0;
    };
    struct Nothing {};
    std::variant<Reply, Disconnect, Nothing> action;
};

// The change key of a sent status.
struct ReportedStatus {
    bv_gateway_core::OutputState state = bv_gateway_core::OutputState::Stopped;
    std::optional<std::string> reason;
    bool armed_despite_requirements = false;
    std::uint64_t output_seq = 0;

    friend bool operator==(const ReportedStatus&, const ReportedStatus&) = default;
};

// Applies one control message's text to the engine and says what to answer.
// Never fails: unreadable messages and refusals become log lines and outcomes.
ControlOutcome handle_control(const SessionConfig& settings, const SharedEngine& engine,
                              const RefClock& clock, const SendFailures& send_failures, std::string_view text,
                              std::string_view connector_session_id);

// The status of the engine now; none while idle or without a plan.
std::optional<bv_gateway_core::SourceOutputStatus> current_status(const SessionConfig& settings,
                                                                  const SharedEngine& engine,
                                                                  const RefClock& clock,
                                                                  const SendFailures& send_failures,
                                                                  std::string_view connector_session_id);

// A status with the engine's emitted figures, holdover and armed-despite
// flag, and the clock quality clamped for the wire.
bv_gateway_core::SourceOutputStatus build_status(const SessionConfig& settings,
                                                 std::string_view connector_session_id, std::string output_id,
                                                 std::uint64_t output_seq, bv_gateway_core::OutputState state,
                                                 std::optional<std::string> reason,
                                                 const SharedEngine& engine,
                                                 const bv_gateway_core::SourceClock& clock);

[[nodiscard]] ReportedStatus reported_of(const bv_gateway_core::SourceOutputStatus& status);

// The status's compact JSON text.
[[nodiscard]] std::string status_json(const bv_gateway_core::SourceOutputStatus& status);

}  // namespace bv_gateway_runtime::session
