#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_core/engine/applied.hpp"
#include "bv_gateway_core/engine/leg_position.hpp"
#include "bv_gateway_core/engine/midi_event.hpp"
#include "bv_gateway_core/engine/output_id.hpp"
#include "bv_gateway_core/engine/output_leg.hpp"
#include "bv_gateway_core/engine/output_plan.hpp"
#include "bv_gateway_core/engine/roll_state.hpp"
#include "bv_gateway_core/engine/timeline_anchor.hpp"
#include "bv_gateway_core/protocol/output_commands.hpp"
#include "bv_gateway_core/protocol/source_clock.hpp"

namespace bv_gateway_core {

// The engine's fixed tuning. Every creator (configured session, run, demo,
// loopback bench) uses these values.
struct OutputEngineTuning {
    // Pre-roll of a start that names none.
    std::uint64_t default_preroll_ms = 20000;
    // Largest position error, in frames of the fastest leg, that a start of the
    // rolling timeline corrects by slewing rather than stepping.
    double slew_window_frames = 1.0;
    // Rate change above which a start of the rolling timeline steps; also how
    // far off the commanded rate the timeline runs while slewing.
    double rate_tolerance_ppm = 1000.0;
    // Lateness, in frames of a leg, at which its roll is cut and restarted.
    double late_frames = 8.0;

    friend bool operator==(const OutputEngineTuning&, const OutputEngineTuning&) = default;
};

// The generate-mode scheduler: holds the timeline the authority last
// commanded, and turns it into due MIDI events and per-leg LTC positions.
//
// No locking of its own: callers hold the session's engine lock for every call.
// No clock is read: every call takes the reference time now (ms). A new engine
// is idle, with no plan, nothing queued or emitted and holdover off.
class OutputEngine {
public:
    OutputEngine() = default;
    explicit OutputEngine(const OutputEngineTuning& tuning) : tuning_(tuning) {}

    // The fastest timeline a start may command (timeline ms per reference
    // ms); a faster one is refused as unsupported timeline math. MTC at 30 fps
    // is then 1920 quarter frames a second per output, and one pop_due call
    // still catches up in full what a roll owes short of the lateness limit.
    // Beyond it the outputs would be flooded with timecode no receiver can
    // follow.
    static constexpr double kMaxTimelineRate = 16.0;

    // How far ahead of its due time an emitter may hand an event out. A
    // hand-out horizon further ahead of now than this is not in flight: the
    // reference time stepped back since, and a new roll must not wait for it.
    static constexpr double kLongestHandOutLeadMs = 1000.0;

    // --- Commands (output session) ------------------------------------------

    // Applies an "output_timeline_start" whose legs were resolved by
    // engine::resolve_legs, with the reference clock's quality at now.
    Applied apply_start(const OutputTimelineStart& start, const std::vector<OutputLeg>& legs,
                        const SourceClock& clock, double now);

    // Applies an "output_timeline_stop": Accepted or IgnoredStale.
    Applied apply_stop(const OutputTimelineStop& stop);

    // Set by the output session while it has no live authority connection;
    // the engine only reports it.
    void set_holdover(bool holdover) { holdover_ = holdover; }

    // --- Emission (MIDI emitter) --------------------------------------------

    // Every MIDI message due at or before now, sorted by due time, in place of
    // out's contents. Also steps the slew, starts rolling at the pre-roll
    // start, re-cuts rolls that fell too far behind and stops the show at its
    // end. The emitter passes the same vector at every call: in the steady
    // state (rolling, nothing cut or started) this allocates nothing, as the
    // events share their output ids with the plan's legs.
    void pop_due(double now, std::vector<MidiEvent>& out);
    std::vector<MidiEvent> pop_due(double now) {
        std::vector<MidiEvent> out;
        pop_due(now, out);
        return out;
    }

    // The earliest time at which pop_due will have something to do.
    std::optional<double> next_due_ref_ms() const;

    // Restarts every MTC roll at the position now, a full frame first, as
    // after a step: for outputs whose messages were lost for a while (their
    // server ran no cycles). The begun quarter-frame sequences are not
    // finished, their beginnings being lost already. Nothing unless rolling.
    void rejoin(double now);

    // --- Positions (LTC render callbacks) -----------------------------------

    // The position now of the first plan leg of a kind (and, for the _for
    // form, that output id); none while not rolling. Allocation-free in the
    // steady state: it runs on the real-time audio thread.
    std::optional<LegPosition> position_now(OutputKind kind, double now) {
        return position_now_leg(kind, std::nullopt, now);
    }
    std::optional<LegPosition> position_now_for(OutputKind kind, std::string_view output_id, double now) {
        return position_now_leg(kind, output_id, now);
    }

    // Records an emitted LTC frame when the plan's first leg has that kind (and
    // that output id). Allocation-free.
    void note_emitted(OutputKind kind, const brenovalt_mtc::Timecode& timecode, double position_ms);
    void note_emitted_for(OutputKind kind, std::string_view output_id,
                          const brenovalt_mtc::Timecode& timecode, double position_ms);

    // --- Reading (status, state document, bench) ----------------------------

    const RollState& state() const { return state_; }
    // What the last accepted start commanded; kept after a stop.
    const std::optional<OutputPlan>& plan() const { return plan_; }
    // output_seq of the last accepted start or stop.
    std::optional<std::uint64_t> last_output_seq() const { return last_output_seq_; }
    bool holdover() const { return holdover_; }
    const OutputEngineTuning& tuning() const { return tuning_; }

    // The last emitted timecode of the plan's first leg; never cleared.
    const std::optional<LastEmission>& last_emission() const { return last_emission_; }
    // (whole-ms position, timecode label) of the last emission.
    std::optional<std::pair<std::int64_t, std::string>> last_emitted() const;
    // (frame count, rate) of the last emitted timecode.
    std::optional<std::pair<std::uint64_t, brenovalt_mtc::FrameRate>> last_emitted_frames() const;

private:
    // Lets the tests set up states that no sequence of commands reaches (such
    // as a broken invariant); defined only in the tests.
    friend struct OutputEngineTestAccess;

    void adopt_plan(const OutputTimelineStart& start, const std::vector<OutputLeg>& legs,
                    bool requirements_met);
    // Queues the remaining pieces of every begun quarter-frame sequence so that
    // receivers get whole timecodes. Does nothing unless rolling.
    void cut_sequences();
    // Starts fresh MTC rolls (each with a full frame pending) at the position of
    // the later of t and the queued events' due times, on the next even frame.
    void start_rolling_at(double t);
    void slew_step(double now);
    void start_rolling_if_due(double now);
    bool a_roll_is_late(double now) const;
    void retime_queued_pieces(double now);
    void pop_rolling(double now, std::vector<MidiEvent>& out);
    void record_emission(brenovalt_mtc::FrameRate rate, double position_ms, std::int64_t frame);
    void record_moved_position(double now);
    void record_held_position();
    void record_position(brenovalt_mtc::FrameRate rate, double position_ms);
    void sort_by_due_time(std::vector<MidiEvent>& events);
    void stop_show();
    std::optional<LegPosition> position_now_leg(OutputKind kind, std::optional<std::string_view> output_id,
                                                double now);
    const OutputPlan& plan_while_rolling() const;
    const OutputId& leg_output_id(std::size_t leg_index) const;

    OutputEngineTuning tuning_;
    TimelineAnchor anchor_;                      // drives all scheduling
    std::optional<TimelineAnchor> slew_target_;  // the commanded anchor being converged on
    std::optional<std::uint64_t> last_output_seq_;
    std::optional<OutputPlan> plan_;
    std::vector<MidiEvent> queue_;  // cut pieces not yet handed out
    RollState state_;
    std::optional<LastEmission> last_emission_;
    // The latest due time of the events pop_due handed out. The emitter hands
    // events to a scheduling sink ahead of their due times, so these may still
    // be on their way out when a command is applied.
    std::optional<double> handed_out_until_;
    bool holdover_ = false;

    std::vector<MidiEvent> merge_buffer_;  // scratch of sort_by_due_time; empty between calls
};

}  // namespace bv_gateway_core
