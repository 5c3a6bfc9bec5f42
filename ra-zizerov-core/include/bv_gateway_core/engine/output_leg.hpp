#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_core/engine/output_id.hpp"
#include "bv_gateway_core/protocol/output_commands.hpp"
#include "bv_gateway_core/protocol/output_kind.hpp"

namespace bv_gateway_core {

// One output of a running session. output_id is the name of the MIDI
// destination or audio device opened for it; events and LTC lookups are routed
// by it.
struct OutputLeg {
    OutputId output_id;
    OutputKind kind = OutputKind::Mtc;
    brenovalt_mtc::FrameRate rate = brenovalt_mtc::FrameRate::Fps30;

    friend bool operator==(const OutputLeg&, const OutputLeg&) = default;
};

// Why a start's legs cannot be resolved: one of the reason codes
// "no_output_legs", "unsupported_frame_rate", "armed_requirements_unmet".
struct LegRefusal {
    std::string_view reason;

    friend bool operator==(const LegRefusal&, const LegRefusal&) = default;
};

namespace engine {

// Stable sort by kind: MTC legs first, then LTC, then Art-Net, each group in
// its previous order.
void sort_legs_by_kind(std::vector<OutputLeg>& legs);

// The legs a start's output descriptor selects from the configured legs (in
// configuration order), sorted by kind; or the reason it is refused.
std::variant<std::vector<OutputLeg>, LegRefusal> resolve_legs(const OutputDescriptor& output,
                                                              const std::vector<OutputLeg>& configured);

}  // namespace engine
}  // namespace bv_gateway_core
