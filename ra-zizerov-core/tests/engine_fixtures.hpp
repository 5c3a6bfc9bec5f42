/*
 * Supplies the output engine tests with ready-made start and stop commands, legs, a clock and
 * event filters. A test takes the start from start_at, optionally passes it through with_loop or
 * ending_at, and applies it to an engine together with a leg list and good_clock. The MIDI events
 * popped from that engine then go through quarter_frames or assembled to be checked. The builders
 * share fixed names, timeline "tl", output "out" and display "display", so a default stop_of
 * addresses the same output as start_at.
 */
#pragma once

// Builders shared by the output engine tests: commands, legs and a clock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brenovalt_mtc/input.hpp"
#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_core/engine.hpp"
#include "output_engine_test_access.hpp"

namespace bv_gateway_core::engine_fixtures {

using brenovalt_mtc::FrameRate;
using brenovalt_mtc::Timecode;
using Internals = OutputEngineTestAccess;

inline OutputLeg mtc_leg(std::string id, FrameRate rate) {
    return OutputLeg{std::move(id), OutputKind::Mtc, rate};
}
inline OutputLeg ltc_leg(std::string id, FrameRate rate) {
    return OutputLeg{std::move(id), OutputKind::Ltc, rate};
}

// A playing start of timeline "tl" on output "out" at rate 1 with no pre-roll.
inline OutputTimelineStart start_at(std::uint64_t seq, std::int64_t ref_ms, std::int64_t position_ms,
                                    OutputClass output_class = OutputClass::General) {
    OutputTimelineStart start;
    start.schema = 1;
    start.display_id = "display";
    start.output_seq = seq;
    start.output.output_id = "out";
    start.output.output_class = output_class;
    start.anchor.timeline_id = "tl";
    start.anchor.timeline_kind = TimelineKind::ShowRelative;
    start.anchor.brenovalt_reference_time_ms = ref_ms;
    start.anchor.timeline_position_ms = position_ms;
    start.anchor.timeline_rate = 1.0;
    start.anchor.state = AnchorState::Playing;
    start.preroll_ms = 0;
    return start;
}

// Replaces the whole segment, so combining this with ending_at keeps only the later call. A start
// that needs both a loop and an end passes ends_at here.
inline OutputTimelineStart with_loop(OutputTimelineStart start, std::optional<std::uint64_t> count,
                                     std::int64_t restart_ms, std::int64_t period_ms,
                                     std::optional<std::int64_t> ends_at = std::nullopt) {
    Segment segment;
    segment.ends_at_timeline_ms = ends_at;
    segment.loop = SegmentLoop{count, restart_ms, period_ms};
    start.segment = segment;
    return start;
}

// Sets a fresh segment with no loop; a loop set earlier on the same start is lost.
inline OutputTimelineStart ending_at(OutputTimelineStart start, std::int64_t ends_at) {
    Segment segment;
    segment.ends_at_timeline_ms = ends_at;
    start.segment = segment;
    return start;
}

inline OutputTimelineStop stop_of(std::uint64_t seq, std::string output_id = "out",
                                  std::optional<std::string> reason = std::nullopt) {
    OutputTimelineStop stop;
    stop.schema = 1;
    stop.display_id = "display";
    stop.output_id = std::move(output_id);
    stop.output_seq = seq;
    stop.reason = std::move(reason);
    return stop;
}

inline SourceClock good_clock() {
    return SourceClock{0.5, 0.1, 100, ClockLockState::Locked};
}

// An engine rolling the start from its anchor time (the start carries no
// pre-roll, so the pre-roll start is the anchor's reference time).
inline OutputEngine rolling(const OutputTimelineStart& start, const std::vector<OutputLeg>& legs) {
    OutputEngine engine;
    const auto now = static_cast<double>(start.anchor.brenovalt_reference_time_ms);
    engine.apply_start(start, legs, good_clock(), now);
    // Applying the start only arms the engine; this pop at the anchor time is what sets it
    // rolling. The events it returns are dropped, so callers see only what falls due later.
    engine.pop_due(now);
    return engine;
}

inline std::vector<MidiEvent> quarter_frames(const std::vector<MidiEvent>& events) {
    std::vector<MidiEvent> out;
    for (const MidiEvent& e : events) {
        if (!e.full_frame) out.push_back(e);
    }
    return out;
}

// Feeds quarter-frame events through an assembler; the timecodes it completes.
inline std::vector<Timecode> assembled(brenovalt_mtc::InputAssembler& assembler,
                                       const std::vector<MidiEvent>& events) {
    std::vector<Timecode> out;
    for (const MidiEvent& e : events) {
        // Full frames are passed over without resetting the assembler. It belongs to the caller,
        // so a timecode half collected in one call can be completed by the next.
        if (e.full_frame) continue;
        if (auto r = assembler.push(e.data[0], e.due_ref_ms)) out.push_back(r->second);
    }
    return out;
}

}  // namespace bv_gateway_core::engine_fixtures
