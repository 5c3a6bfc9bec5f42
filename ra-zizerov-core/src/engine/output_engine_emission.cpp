#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>

#include "bv_gateway_core/engine/frame_timecode.hpp"
#include "bv_gateway_core/engine/loop_mapping.hpp"
#include "bv_gateway_core/engine/output_engine.hpp"
#include "quarter_frames.hpp"
#include "total_order.hpp"

namespace bv_gateway_core {

namespace {

// Most quarter frames one roll hands out in one pop_due call. The engine lock
// that the audio thread waits on is held for the call, so its work is bounded;
// what a roll owes beyond this goes out over the next calls (its next quarter
// frame is then already due). Up to the fastest rate a start may command the
// bound is above what a roll can owe without being late (late_frames * 4
// quarter frames per unit of rate), so one call catches up in full.
double per_call_limit(double late_frames, double rate) {
    const double scale = std::fmin(std::fmax(rate, 1.0), OutputEngine::kMaxTimelineRate);
    return (late_frames + 1.0) * 4.0 * scale;
}

}  // namespace

// Whether a roll's next quarter frame is more than late_frames of its frames
// late. A roll that owes many quarter frames but is not that late (a fast
// timeline after a short stall) is caught up instead.
bool OutputEngine::a_roll_is_late(double now) const {
    const auto& rolls = state_.get_if<RollState::Rolling>()->rolls;
    return std::any_of(rolls.begin(), rolls.end(), [&](const MtcRoll& roll) {
        const double qf_ms = engine::quarter_frame_ms(roll.rate);
        const double due = anchor_.ref_at(qf_ms * static_cast<double>(roll.qf_index));
        return now - due > tuning_.late_frames * brenovalt_mtc::frame_duration_ms(roll.rate);
    });
}

// The last emission of the plan's first leg: a position and its frame, mapped
// into the loop when the plan has one.
void OutputEngine::record_emission(brenovalt_mtc::FrameRate rate, double position_ms, std::int64_t frame) {
    const OutputPlan& current = *plan_;
    if (!current.loop) {
        last_emission_ = LastEmission{position_ms, engine::timecode_of_frame(rate, frame)};
        return;
    }
    const double frame_ms = brenovalt_mtc::frame_duration_ms(rate);
    last_emission_ = LastEmission{
        engine::loop_mapped_position(*current.loop, position_ms),
        engine::timecode_of_frame(rate, engine::loop_mapped_frame(*current.loop, frame, frame_ms))};
}

// A command that moves a rolling output (a resume, a step) records where the
// plan's first leg now plays from, so that the answer to it reports the
// position the command produced rather than the one it left: for an MTC leg
// the first timecode of its new roll, for an LTC leg the frame at the position
// now. Emission overwrites it as soon as it hands out the next timecode.
void OutputEngine::record_moved_position(double now) {
    const auto* rolling = state_.get_if<RollState::Rolling>();
    if (!rolling || plan_->legs.empty()) return;
    const OutputLeg& first = plan_->legs.front();
    if (first.kind == OutputKind::Mtc) {
        for (const MtcRoll& roll : rolling->rolls) {
            if (roll.leg_index != 0) continue;
            record_emission(roll.rate,
                            engine::quarter_frame_ms(roll.rate) * static_cast<double>(roll.qf_index),
                            roll.qf_index / 4);
        }
        return;
    }
    record_position(first.rate, anchor_.position_at(now));
}

// A pause records where the commanded timeline now stands for the plan's
// first leg: its held position and the frame there. What was emitted last
// may belong to another timeline (one that arrives paused has emitted
// nothing yet) or to a position the pause moved away from.
void OutputEngine::record_held_position() {
    if (!state_.is<RollState::Paused>() || plan_->legs.empty()) return;
    record_position(plan_->legs.front().rate, anchor_.position_ms);
}

void OutputEngine::record_position(brenovalt_mtc::FrameRate rate, double position_ms) {
    record_emission(rate, position_ms, engine::frame_at_position(rate, position_ms));
}

void OutputEngine::pop_rolling(double now, std::vector<MidiEvent>& out) {
    const OutputPlan& current = plan_while_rolling();
    for (std::size_t i = 0;; ++i) {
        auto* rolling = state_.get_if<RollState::Rolling>();
        if (!rolling || i >= rolling->rolls.size()) return;
        MtcRoll& roll = rolling->rolls[i];
        const double qf_ms = engine::quarter_frame_ms(roll.rate);
        const double frame_ms = brenovalt_mtc::frame_duration_ms(roll.rate);
        const OutputId& output_id = leg_output_id(roll.leg_index);
        const double limit = per_call_limit(tuning_.late_frames, anchor_.rate) + 1.0;
        for (double emitted = 0.0; emitted < limit; emitted += 1.0) {
            const std::int64_t q = roll.qf_index;
            const double qpos = qf_ms * static_cast<double>(q);  // unmapped
            const double due = anchor_.ref_at(qpos);
            if (!(due <= now)) break;
            if (current.end_ms && qpos >= *current.end_ms) {
                stop_show();  // drops `roll`
                return;
            }
            // Rolls start at frame 0 or later, so q is never negative.
            const std::int64_t frame = q / 4;
            if (current.loop && roll.encoder.next_piece == 0) {
                // Re-seed at a sequence start without a full frame.
                const auto tc = engine::timecode_of_frame(
                    roll.rate, engine::loop_mapped_frame(*current.loop, frame, frame_ms));
                if (tc != roll.encoder.current) roll.encoder = brenovalt_mtc::QfEncoder{tc, 0};
            }
            if (roll.full_frame_pending) {
                roll.full_frame_pending = false;
                out.push_back(engine::full_frame_event(output_id, due, roll.encoder.current));
            }
            const std::uint8_t data = roll.encoder.next();
            roll.qf_index = q + 1;
            out.push_back(engine::quarter_frame_event(output_id, due, data));
            if (roll.leg_index == 0) record_emission(roll.rate, qpos, frame);
        }
    }
}

void OutputEngine::pop_due(double now, std::vector<MidiEvent>& out) {
    out.clear();
    slew_step(now);
    start_rolling_if_due(now);
    if (state_.is<RollState::Rolling>()) {
        plan_while_rolling();
        // At most one cut per call: it restarts every roll from now.
        if (a_roll_is_late(now)) {
            cut_sequences();
            start_rolling_at(now);
        }
        pop_rolling(now, out);
    }
    const auto generated = static_cast<std::ptrdiff_t>(out.size());

    // Queued events that are due (also those a re-cut or the show end queued
    // just now) go ahead of the generated ones, in queue order; the rest stay
    // queued.
    auto kept = queue_.begin();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->due_ref_ms <= now) {
            out.push_back(std::move(*it));
        } else {
            if (kept != it) *kept = std::move(*it);
            ++kept;
        }
    }
    queue_.erase(kept, queue_.end());
    std::rotate(out.begin(), out.begin() + generated, out.end());
    sort_by_due_time(out);
    if (!out.empty() && !(handed_out_until_ && *handed_out_until_ >= out.back().due_ref_ms))
        handed_out_until_ = out.back().due_ref_ms;
}

// Stable sort under the IEEE total order. The events arrive as a few runs
// already in order (queued pieces, then roll by roll); each pass merges
// neighbouring runs pairwise into the engine's merge buffer, which keeps its
// capacity from call to call, so that sorting does not allocate in the steady
// state as std::stable_sort would.
void OutputEngine::sort_by_due_time(std::vector<MidiEvent>& events) {
    const auto earlier = [](const MidiEvent& a, const MidiEvent& b) {
        return engine::total_order_less(a.due_ref_ms, b.due_ref_ms);
    };
    while (std::is_sorted_until(events.begin(), events.end(), earlier) != events.end()) {
        merge_buffer_.clear();
        auto run = events.begin();
        while (run != events.end()) {
            const auto middle = std::is_sorted_until(run, events.end(), earlier);
            const auto end = std::is_sorted_until(middle, events.end(), earlier);
            std::merge(std::make_move_iterator(run), std::make_move_iterator(middle),
                       std::make_move_iterator(middle), std::make_move_iterator(end),
                       std::back_inserter(merge_buffer_), earlier);
            run = end;
        }
        events.swap(merge_buffer_);
    }
    merge_buffer_.clear();
}

std::optional<double> OutputEngine::next_due_ref_ms() const {
    std::optional<double> earliest;
    auto consider = [&earliest](double t) {
        if (!earliest || engine::total_order_less(t, *earliest)) earliest = t;
    };
    for (const MidiEvent& event : queue_)
        consider(event.due_ref_ms);

    const bool has_mtc_leg =
        plan_ && std::any_of(plan_->legs.begin(), plan_->legs.end(),
                             [](const OutputLeg& leg) { return leg.kind == OutputKind::Mtc; });
    if (!has_mtc_leg) return earliest;
    if (const auto* armed = state_.get_if<RollState::Preroll>()) {
        consider(armed->start_at);
    } else if (const auto* rolling = state_.get_if<RollState::Rolling>()) {
        for (const MtcRoll& roll : rolling->rolls) {
            consider(
                anchor_.ref_at(engine::quarter_frame_ms(roll.rate) * static_cast<double>(roll.qf_index)));
        }
    }
    return earliest;
}

}  // namespace bv_gateway_core
