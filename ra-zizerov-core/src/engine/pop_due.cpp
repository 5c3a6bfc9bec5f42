#include <algorithm>
#include <cmath>
#include <iterator>

#include "bv_gateway_core/engine/frame_label.hpp"
#include "bv_gateway_core/engine/loop_mapping.hpp"
#include "bv_gateway_core/engine/output_engine.hpp"
#include "quarter_frames.hpp"
#include "total_order.hpp"

namespace bv_gateway_core {

namespace {

// Most quarter frames one roll may owe in one pop_due call before it is
// re-cut instead.
double burst_limit(double late_frames) {
    return (late_frames + 1.0) * 4.0;
}

}  // namespace

// A roll whose next quarter frame is more than late_frames late is cut and
// restarted from now. So is one that would emit more than (late_frames + 1) * 4
// quarter frames in this call: a timeline running many times faster than real
// time is never late in reference time, yet would flood one call (and the
// engine lock that the audio thread waits on) with quarter frames.
void OutputEngine::recut_if_late(double now) {
    const auto& rolls = state.get_if<RollState::Rolling>()->rolls;
    const double limit = burst_limit(late_frames);
    for (const MtcRoll& roll : rolls) {
        const double qf_ms = engine::quarter_frame_ms(roll.rate);
        const double next_position = qf_ms * static_cast<double>(roll.qf_index);
        const double due = anchor.ref_at(next_position);
        const bool late = now - due > late_frames * brenovalt_mtc::frame_duration_ms(roll.rate);
        const bool burst =
            due <= now && std::floor((anchor.position_at(now) - next_position) / qf_ms) + 1.0 > limit;
        if (late || burst) {
            cut_sequences();
            start_rolling_at(now);
            return;
        }
    }
}

void OutputEngine::pop_rolling(double now, std::vector<MidiEvent>& out) {
    const OutputPlan& current = plan_while_rolling();
    for (std::size_t i = 0;; ++i) {
        auto* rolling = state.get_if<RollState::Rolling>();
        if (!rolling || i >= rolling->rolls.size()) return;
        MtcRoll& roll = rolling->rolls[i];
        const double qf_ms = engine::quarter_frame_ms(roll.rate);
        const double frame_ms = brenovalt_mtc::frame_duration_ms(roll.rate);
        const std::string_view output_id = leg_output_id(roll.leg_index);
        // The re-cut keeps this far below the limit; the bound only guards
        // positions so far out that frame numbers no longer follow them.
        const double limit = burst_limit(late_frames) + 1.0;
        for (double emitted = 0.0; emitted < limit; emitted += 1.0) {
            const std::int64_t q = roll.qf_index;
            const double qpos = qf_ms * static_cast<double>(q);  // unmapped
            const double due = anchor.ref_at(qpos);
            if (!(due <= now)) break;
            if (current.end_ms && qpos >= *current.end_ms) {
                stop_show();  // drops `roll`
                return;
            }
            const std::int64_t frame = std::max<std::int64_t>(engine::frame_of_quarter(q), 0);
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
            if (roll.leg_index == 0) {
                if (current.loop) {
                    last_emission = LastEmission{
                        engine::loop_mapped_position(*current.loop, qpos),
                        engine::timecode_of_frame(roll.rate,
                                                  engine::loop_mapped_frame(*current.loop, frame, frame_ms))};
                } else {
                    last_emission = LastEmission{qpos, engine::timecode_of_frame(roll.rate, frame)};
                }
            }
        }
    }
}

std::vector<MidiEvent> OutputEngine::pop_due(double now) {
    slew_step(now);
    start_rolling_if_due(now);

    std::vector<MidiEvent> generated;
    if (state.is<RollState::Rolling>()) {
        plan_while_rolling();
        recut_if_late(now);
        pop_rolling(now, generated);
    }

    // Queued events that are due go first, in queue order; the rest stay queued.
    const auto due_count = std::count_if(queue.begin(), queue.end(),
                                         [now](const MidiEvent& event) { return event.due_ref_ms <= now; });
    std::vector<MidiEvent> out;
    if (due_count == 0) {
        out = std::move(generated);
    } else {
        out.reserve(static_cast<std::size_t>(due_count) + generated.size());
        auto kept = queue.begin();
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (it->due_ref_ms <= now) {
                out.push_back(std::move(*it));
            } else {
                if (kept != it) *kept = std::move(*it);
                ++kept;
            }
        }
        queue.erase(kept, queue.end());
        std::move(generated.begin(), generated.end(), std::back_inserter(out));
    }
    std::stable_sort(out.begin(), out.end(), [](const MidiEvent& a, const MidiEvent& b) {
        return engine::total_order_less(a.due_ref_ms, b.due_ref_ms);
    });
    return out;
}

std::optional<double> OutputEngine::next_due_ref_ms() const {
    std::optional<double> earliest;
    auto consider = [&earliest](double t) {
        if (!earliest || engine::total_order_less(t, *earliest)) earliest = t;
    };
    for (const MidiEvent& event : queue)
        consider(event.due_ref_ms);

    const bool has_mtc_leg =
        plan && std::any_of(plan->legs.begin(), plan->legs.end(),
                            [](const OutputLeg& leg) { return leg.kind == OutputKind::Mtc; });
    if (!has_mtc_leg) return earliest;
    if (const auto* armed = state.get_if<RollState::Preroll>()) {
        consider(armed->start_at);
    } else if (const auto* rolling = state.get_if<RollState::Rolling>()) {
        for (const MtcRoll& roll : rolling->rolls) {
            consider(anchor.ref_at(engine::quarter_frame_ms(roll.rate) * static_cast<double>(roll.qf_index)));
        }
    }
    return earliest;
}

}  // namespace bv_gateway_core
