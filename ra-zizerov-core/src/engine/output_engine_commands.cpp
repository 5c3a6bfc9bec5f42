/*
 * Applies start and stop commands to the output engine. A start is checked against the last
 * sequence number, the rate limits, the loop rules and the drone-show rules, then becomes a pause,
 * a pre-roll, a resume, a slew or a step. Paths that break the running timeline cut its sequences
 * while the old anchor and rolls are still in place, and retime queued pieces before a new plan is
 * adopted. The sequence number is recorded last, so a refused start does not use it up.
 */
#include <cmath>
#include <limits>

#include "bv_gateway_core/engine/output_engine.hpp"
#include "bv_gateway_core/engine/reason_codes.hpp"

namespace bv_gateway_core {

namespace {

TimelineAnchor commanded_anchor(const Anchor& a) {
    return TimelineAnchor{static_cast<double>(a.brenovalt_reference_time_ms),
                          static_cast<double>(a.timeline_position_ms), a.timeline_rate};
}

// A comparison with a NaN counts as not met.
bool clock_meets(const std::optional<ArmedRequirements>& required, const SourceClock& clock) {
    // A start without requirements counts as meeting them.
    if (!required) return true;
    return clock.offset_uncertainty_ms <= required->max_offset_uncertainty_ms &&
           clock.freq_uncertainty_ppm <= required->max_freq_uncertainty_ppm &&
           clock.last_sync_age_ms <= required->max_last_sync_age_ms;
}

// The pointer refers into start and is valid only as long as start is; null means there is no
// loop.
const SegmentLoop* segment_loop(const OutputTimelineStart& start) {
    if (!start.segment || !start.segment->loop) return nullptr;
    return &*start.segment->loop;
}

// Output ids are not compared: only class, count, and kind and rate position by position.
bool legs_changed(const OutputPlan& current, const OutputDescriptor& output,
                  const std::vector<OutputLeg>& legs) {
    // Comparing the sizes first keeps the indexing below within both lists.
    if (current.output_class != output.output_class || current.legs.size() != legs.size()) return true;
    for (std::size_t i = 0; i < legs.size(); ++i) {
        if (current.legs[i].kind != legs[i].kind || current.legs[i].rate != legs[i].rate) return true;
    }
    return false;
}

// The shortest frame among the legs, which gives the tightest slew window. Without legs it stays
// infinite.
double fastest_frame_ms(const std::vector<OutputLeg>& legs) {
    double fastest = std::numeric_limits<double>::infinity();
    for (const OutputLeg& leg : legs)
        fastest = std::fmin(fastest, brenovalt_mtc::frame_duration_ms(leg.rate));
    return fastest;
}

}  // namespace

Applied OutputEngine::apply_start(const OutputTimelineStart& start, const std::vector<OutputLeg>& legs,
                                  const SourceClock& clock, double now) {
    namespace reason = engine::reason;
    // The checks run in this order; a refusal changes nothing.
    if (last_output_seq_ && start.output_seq <= *last_output_seq_) return Applied::IgnoredStale;
    // An unmet requirement does not refuse the start; the result is only stored in the plan.
    const bool requirements_met = clock_meets(start.armed_requirements, clock);

    const Anchor& a = start.anchor;
    const OutputDescriptor& output = start.output;
    // A rate that is not a number, infinite or faster than the outputs can
    // follow is unusable math; zero and negative rates pause.
    if (!std::isfinite(a.timeline_rate) || a.timeline_rate > kMaxTimelineRate)
        return Applied::Refused(reason::kUnsupportedTimelineMath);

    // Stopped is left out, so a finished drone show does not block a later loop.
    const bool armed_rolling_or_paused =
        state_.is<RollState::Preroll>() || state_.is<RollState::Rolling>() || state_.is<RollState::Paused>();
    // Preroll is left out: a repeated start for a timeline that is still armed takes the
    // new-timeline path and arms it again.
    const bool same_timeline = plan_ && (state_.is<RollState::Rolling>() || state_.is<RollState::Paused>()) &&
                               plan_->output_id == output.output_id && plan_->timeline_id == a.timeline_id;

    if (const SegmentLoop* loop = segment_loop(start)) {
        // Later code divides by the period, so it must be at least 1 ms.
        if (loop->period_ms < 1) return Applied::Refused(reason::kUnsupportedTimelineMath);
        if (plan_ && armed_rolling_or_paused && plan_->output_class == OutputClass::DroneShow) {
            return Applied::Refused(reason::kLoopUnsupportedUnderLockedOutput);
        }
        if (output.output_class == OutputClass::DroneShow) {
            return Applied::Refused(reason::kLoopUnsupportedUnderLockedOutput);
        }
    }
    // A rolling drone show accepts only starts for its own output and timeline.
    if (state_.is<RollState::Rolling>() && plan_ && plan_->output_class == OutputClass::DroneShow &&
        !same_timeline) {
        return Applied::Refused(reason::kRefusedNewTimelineWhileRolling);
    }

    const TimelineAnchor commanded = commanded_anchor(a);
    if (!(a.timeline_rate > 0.0) || a.state != AnchorState::Playing) {
        // For the same timeline the class of the plan already running decides, not the one named
        // in the command.
        const OutputClass tested = same_timeline ? plan_->output_class : output.output_class;
        if (tested == OutputClass::DroneShow) return Applied::Refused(reason::kRefusedPauseDroneClass);
        // This must come before anchor_ and state_ change, because the remaining pieces are timed
        // from the old anchor and read from the old rolls.
        cut_sequences();
        if (!same_timeline) retime_queued_pieces(now);
        adopt_plan(start, legs, requirements_met);
        anchor_ = commanded;
        slew_target_.reset();
        state_ = RollState::Paused{};
        record_held_position();
    } else if (!same_timeline) {
        cut_sequences();
        retime_queued_pieces(now);
        adopt_plan(start, legs, requirements_met);
        anchor_ = commanded;
        slew_target_.reset();
        const double preroll =
            static_cast<double>(start.preroll_ms ? *start.preroll_ms : tuning_.default_preroll_ms);
        // With a reference time of 10000 and a pre-roll of 2000, rolling starts at 8000, or at
        // once if now is already 9000.
        state_ = RollState::Preroll{std::fmax(commanded.ref_ms - preroll, now)};
    } else if (state_.is<RollState::Paused>()) {
        // Resume: no pre-roll, and no wait for what the pause cut from a slow
        // timeline. There is no slew target to drop: the pause dropped it.
        retime_queued_pieces(now);
        // Plan and anchor must be set before start_rolling_at, which takes the legs from one and
        // the start position from the other.
        adopt_plan(start, legs, requirements_met);
        anchor_ = commanded;
        start_rolling_at(now);
        record_moved_position(now);
    } else {
        // Re-anchor of the rolling timeline: slew when close, else step.
        const bool changed_legs = legs_changed(*plan_, output, legs);
        // While slewing, the anchor runs rate_tolerance_ppm off the commanded
        // rate it converges on: that commanded rate is the one to compare with.
        const double current_rate = slew_target_ ? slew_target_->rate : anchor_.rate;
        // The tolerance is relative: at 100 ppm, going from rate 1.0 to 1.00005 may still slew,
        // while 1.0002 forces a step. The test for a positive current rate guards the division.
        const bool rate_changed = current_rate > 0.0 && std::fabs(a.timeline_rate / current_rate - 1.0) >
                                                            tuning_.rate_tolerance_ppm * 1e-6;
        // The window is measured in frames of the fastest leg: 2 frames at 25 fps allow an offset
        // of 80 ms.
        const bool within_slew_window = !changed_legs && !rate_changed &&
                                        std::fabs(commanded.position_at(now) - anchor_.position_at(now)) <=
                                            tuning_.slew_window_frames * fastest_frame_ms(legs);
        if (within_slew_window) {
            // Anchor, state and rolls stay; the emission calls converge on the target.
            slew_target_ = commanded;
            // The rolls keep their leg indexes, which still fit because legs_changed found the
            // same count, kinds and rates. New output ids take effect through the new plan.
            adopt_plan(start, legs, requirements_met);
        } else {
            // A drone show may slew but not step. The refusal returns before anything is cut or
            // replaced.
            if (plan_->output_class == OutputClass::DroneShow)
                return Applied::Refused(reason::kRefusedSeekStep);
            cut_sequences();
            retime_queued_pieces(now);
            adopt_plan(start, legs, requirements_met);
            anchor_ = commanded;
            slew_target_.reset();
            start_rolling_at(now);
            record_moved_position(now);
        }
    }
    last_output_seq_ = start.output_seq;
    return Applied::Accepted;
}

void OutputEngine::adopt_plan(const OutputTimelineStart& start, const std::vector<OutputLeg>& legs,
                              bool requirements_met) {
    // The plan is built from scratch, so no loop or end time of the previous one carries over.
    OutputPlan next;
    const SegmentLoop* loop = segment_loop(start);
    // An explicit end wins over one derived from the loop count. A restart at 10000 with a period
    // of 4000 and a count of 3 ends at 22000, in unmapped timeline time. A loop with neither sets
    // no end.
    if (start.segment && start.segment->ends_at_timeline_ms) {
        next.end_ms = static_cast<double>(*start.segment->ends_at_timeline_ms);
    } else if (loop && loop->count) {
        next.end_ms = static_cast<double>(loop->restart_at_timeline_ms) +
                      static_cast<double>(loop->period_ms) * static_cast<double>(*loop->count);
    }
    next.armed_requirements = start.armed_requirements;
    if (loop) {
        next.loop = PlanLoop{loop->count, static_cast<double>(loop->restart_at_timeline_ms),
                             static_cast<double>(loop->period_ms)};
    }
    next.output_id = start.output.output_id;
    next.timeline_id = start.anchor.timeline_id;
    next.legs.assign(legs.begin(), legs.end());
    next.output_class = start.output.output_class;
    next.requirements_met = requirements_met;
    plan_ = std::move(next);
}

Applied OutputEngine::apply_stop(const OutputTimelineStop& stop) {
    if (!plan_ || (last_output_seq_ && stop.output_seq <= *last_output_seq_)) return Applied::IgnoredStale;
    // A stop for another output leaves last_output_seq_ untouched, so its number is not used up.
    if (stop.output_id != plan_->output_id) return Applied::IgnoredStale;
    last_output_seq_ = stop.output_seq;
    cut_sequences();
    const bool complete = stop.reason && *stop.reason == engine::reason::kShowComplete;
    // A missing or unknown reason is recorded as an operator stop. The plan stays in place, so a
    // later stop with a higher number is accepted again.
    state_ = RollState::Stopped{complete ? engine::reason::kShowComplete : engine::reason::kOperatorStop};
    slew_target_.reset();
    return Applied::Accepted;
}

}  // namespace bv_gateway_core
