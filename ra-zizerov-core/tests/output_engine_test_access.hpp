#pragma once

// The output engine's private state, for tests that must set up what no
// sequence of commands reaches (a broken invariant, a queue of chosen events)
// or check what no caller reads (the anchor, the slew target, the queue).

#include <optional>
#include <vector>

#include "bv_gateway_core/engine/output_engine.hpp"

namespace bv_gateway_core {

struct OutputEngineTestAccess {
    static TimelineAnchor& anchor(OutputEngine& engine) { return engine.anchor_; }
    static const TimelineAnchor& anchor(const OutputEngine& engine) { return engine.anchor_; }
    static std::optional<TimelineAnchor>& slew_target(OutputEngine& engine) { return engine.slew_target_; }
    static const std::optional<TimelineAnchor>& slew_target(const OutputEngine& engine) {
        return engine.slew_target_;
    }
    static std::vector<MidiEvent>& queue(OutputEngine& engine) { return engine.queue_; }
    static const std::vector<MidiEvent>& queue(const OutputEngine& engine) { return engine.queue_; }
    static RollState& state(OutputEngine& engine) { return engine.state_; }
    static std::optional<OutputPlan>& plan(OutputEngine& engine) { return engine.plan_; }
    static void start_rolling_at(OutputEngine& engine, double t) { engine.start_rolling_at(t); }
};

}  // namespace bv_gateway_core
