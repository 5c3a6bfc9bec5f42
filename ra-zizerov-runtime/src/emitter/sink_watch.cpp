/*
 * Compares each sink's condition and running drop count with what the previous call stored, and
 * tells the caller whether to rejoin the timeline. A sink and its stored entry are matched by
 * index alone, so the vector must keep its order between calls.
 */
#include "sink_watch.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace bv_gateway_runtime::emitter {
namespace {

constexpr const char* kTarget = "bv_gateway_runtime::emitter";

}  // namespace

bool SinkWatch::look(const std::vector<std::unique_ptr<midi::MidiSink>>& sinks, double now_ms) {
    bool rejoin = false;
    // Starts over on each call, so the worst condition can improve again once a sink recovers.
    worst_ = midi::PortCondition::Serving;
    for (std::size_t i = 0; i < sinks.size() && i < seen_.size(); ++i) {
        const midi::MidiSink& sink = *sinks[i];
        Seen& seen = seen_[i];
        const auto condition = sink.condition();
        const auto drops = sink.late_drops();
        const auto dropped = drops - seen.late_drops;
        // Stored before any `continue`, so no drop is counted in two rounds: a total of 12 after 9
        // gives 3 now and 0 next time.
        seen.late_drops = drops;
        // Relies on the enumerators of PortCondition being ordered from best to worst.
        worst_ = std::max(worst_, condition);

        const bool was_stalled = seen.condition == midi::PortCondition::Stalled;
        const bool is_stalled = condition == midi::PortCondition::Stalled;
        seen.condition = condition;
        if (is_stalled && !was_stalled) {
            seen.stalled_at_ms = now_ms;
            seen.held_back = 0;
            common::log::warn(kTarget,
                              "MIDI output {} stalled: its server runs no cycles — its timecode is held back "
                              "until they return",
                              sink.name());
            continue;
        }
        // Rejoins even when nothing was dropped. A stall from 1000 ms to 3500 ms is logged as 2.5
        // s.
        if (was_stalled && !is_stalled) {
            common::log::info(kTarget,
                              "MIDI output {} runs again after {:.1f} s; {} stale events dropped — rejoining "
                              "the timeline at the current position",
                              sink.name(), (now_ms - seen.stalled_at_ms) / 1000.0, seen.held_back + dropped);
            rejoin = true;
            continue;
        }
        if (dropped != 0 && !is_stalled) {
            common::log::warn(kTarget,
                              "MIDI output {}: {} stale events dropped — rejoining the timeline at the current "
                              "position",
                              sink.name(), dropped);
            rejoin = true;
        }
    }
    return rejoin;
}

}  // namespace bv_gateway_runtime::emitter
