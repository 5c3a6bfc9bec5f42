#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bv_gateway_runtime/midi/midi.hpp"

namespace bv_gateway_runtime::emitter {

// The emitter's view of its sinks' conditions from one round to the next:
// which sinks are stalled (their events are held back rather than queued
// for a burst once their server runs again), the worst condition over all
// of them, and when the timeline must be rejoined because a sink lost
// messages (its cycles came back, or it dropped stale ones). Logs each stall,
// each return and each loss of stale messages once.
class SinkWatch {
public:
    explicit SinkWatch(std::size_t sinks) : seen_(sinks) {}

    // Looks at every sink at reference time `now_ms`; true when the timeline
    // must be rejoined.
    bool look(const std::vector<std::unique_ptr<midi::MidiSink>>& sinks, double now_ms);

    [[nodiscard]] bool stalled(std::size_t sink) const { return seen_[sink].condition == midi::PortCondition::Stalled; }
    // An event held back from a stalled sink.
    void held_back(std::size_t sink) { ++seen_[sink].held_back; }
    [[nodiscard]] midi::PortCondition worst() const { return worst_; }

private:
    struct Seen {
        midi::PortCondition condition = midi::PortCondition::Serving;
        std::uint64_t late_drops = 0;
        std::uint64_t held_back = 0;  // since the stall began
        double stalled_at_ms = 0.0;
    };
    std::vector<Seen> seen_;
    midi::PortCondition worst_ = midi::PortCondition::Serving;
};

}  // namespace bv_gateway_runtime::emitter
