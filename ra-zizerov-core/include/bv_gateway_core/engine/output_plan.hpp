#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bv_gateway_core/engine/output_leg.hpp"
#include "bv_gateway_core/protocol/output_commands.hpp"

namespace bv_gateway_core {

// The loop of an accepted start's segment.
struct PlanLoop {
    std::optional<std::uint64_t> count;  // number of loop passes
    double restart_ms = 0.0;             // restart_at_timeline_ms
    double period_ms = 0.0;

    friend bool operator==(const PlanLoop&, const PlanLoop&) = default;
};

// What the last accepted start commanded.
struct OutputPlan {
    std::optional<double> end_ms;  // timeline position at which the show ends
    std::optional<ArmedRequirements> armed_requirements;
    std::optional<PlanLoop> loop;
    std::string output_id;
    std::string timeline_id;
    std::vector<OutputLeg> legs;  // as resolved, in the order given to the start
    OutputClass output_class = OutputClass::General;
    bool requirements_met = true;  // the clock met armed_requirements when the start was applied
};

}  // namespace bv_gateway_core
