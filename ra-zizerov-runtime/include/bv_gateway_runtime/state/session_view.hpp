#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bv_gateway_core/engine/output_leg.hpp"
#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "bv_gateway_runtime/consume/mapping_cell.hpp"
#include "bv_gateway_runtime/engines.hpp"
#include "bv_gateway_runtime/session/monitor.hpp"
#include "bv_gateway_runtime/session/output_status.hpp"

namespace bv_gateway_runtime {

// The view of one running configured session, built by the configured-session
// runner once its session is set up and published into Shared::session.
// Shared only stores, replaces and drops it; the local page reads through it
// (state document, link re-check, restart). It holds shares of the session's
// engine, clock, counter, monitor and mapping holder, so they live until the
// view is dropped; dropping it stops nothing.
struct SessionView {
    struct Generate {
        // The MIDI port label the page shows.
        std::string midi_port;
        // The legs the session opened, in their order.
        std::vector<bv_gateway_core::OutputLeg> legs;
        SharedEngine output_engine;
        std::shared_ptr<const RefClock> ref_clock;
        session::SendFailures send_failures;
        session::SessionMonitor monitor;
    };
    struct Consume {
        std::string midi_port;
        // Trimmed; none when blank.
        std::optional<std::string> local_media_id;
        SharedInputEngine input_engine;
        std::shared_ptr<const RefClock> ref_clock;
        session::SessionMonitor monitor;
        MappingCell mapping;
        // The configured offset, in force unless a "cloud" mapping carries one.
        double timecode_offset_ms = 0.0;
    };

    std::variant<Generate, Consume> kind;

    [[nodiscard]] const session::SessionMonitor& monitor() const {
        return std::visit([](const auto& view) -> const session::SessionMonitor& { return view.monitor; },
                          kind);
    }
};

}  // namespace bv_gateway_runtime
