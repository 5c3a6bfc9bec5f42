#include <algorithm>
#include <cmath>

#include "broken_invariant.hpp"
#include "bv_gateway_core/engine/frame_timecode.hpp"
#include "bv_gateway_core/engine/output_engine.hpp"
#include "bv_gateway_core/engine/reason_codes.hpp"
#include "common/broken_invariant.hpp"
#include "common/saturating.hpp"
#include "quarter_frames.hpp"

namespace bv_gateway_core {

namespace {

// Frame numbers are capped here so that quarter-frame counts (4 per frame, and
// counting on from there) stay far from the int64 limit whatever the anchor.
constexpr std::int64_t kMaxRollFrame = std::int64_t{1} << 60;

const OutputId kNoLeg;

// The first frame at or after position p (with a 1e-6 ms allowance), not
// negative, rounded up to even: MTC sequences start on even frames.
std::int64_t first_even_frame(double position_ms, double frame_ms) {
    std::int64_t n = common::saturating_cast<std::int64_t>(std::ceil((position_ms - 1e-6) / frame_ms));
    if (n < 0) n = 0;
    if (n > kMaxRollFrame) n = kMaxRollFrame;
    if (n % 2 != 0) n += 1;
    return n;
}

}  // namespace

void OutputEngine::cut_sequences() {
    auto* rolling = state_.get_if<RollState::Rolling>();
    if (!rolling) return;
    for (const MtcRoll& roll : rolling->rolls) {
        if (roll.encoder.next_piece == 0) continue;
        const double qf_ms = engine::quarter_frame_ms(roll.rate);
        const OutputId& output_id = leg_output_id(roll.leg_index);
        brenovalt_mtc::QfEncoder rest = roll.encoder;
        for (std::int64_t q = roll.qf_index; rest.next_piece != 0; ++q) {
            const std::uint8_t data = rest.next();
            queue_.push_back(
                engine::quarter_frame_event(output_id, anchor_.ref_at(qf_ms * static_cast<double>(q)), data));
        }
    }
}

// Cut pieces fall due no later than they would at rate 1, so that the last
// sequence of a slow timeline (a second per quarter frame at rate 0.01) does
// not hold back the first full frame of what rolls next (a new timeline, a
// resume or a step): the k-th pending piece of an output is due at most k + 1
// quarter frames of its leg from now. At rate 1 and above pending pieces are
// never due later than that. Runs before the plan is replaced, whose legs give
// the rates.
void OutputEngine::retime_queued_pieces(double now) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (!(it->due_ref_ms > now)) continue;
        const auto earlier_pending = std::count_if(queue_.begin(), it, [&](const MidiEvent& e) {
            return e.due_ref_ms > now && e.output_id == it->output_id;
        });
        // A leg no longer in the plan counts at the slowest rate.
        double qf_ms = engine::quarter_frame_ms(brenovalt_mtc::FrameRate::Fps24);
        if (plan_) {
            for (const OutputLeg& leg : plan_->legs) {
                if (leg.kind == OutputKind::Mtc && leg.output_id == it->output_id) {
                    qf_ms = engine::quarter_frame_ms(leg.rate);
                    break;
                }
            }
        }
        // The allowance keeps rounding from moving a piece due exactly then.
        const double latest = now + static_cast<double>(earlier_pending + 1) * qf_ms;
        if (it->due_ref_ms > latest + 1e-6) it->due_ref_ms = latest;
    }
}

void OutputEngine::start_rolling_at(double t) {
    if (!plan_) common::broken_invariant(engine::kRollingWithoutPlan);
    // A new roll never starts before the remaining pieces of a cut sequence,
    // nor before what was already handed out ahead of its due time: either
    // would interleave two timecodes on the wire.
    double start = t;
    if (handed_out_until_ && *handed_out_until_ - t <= kLongestHandOutLeadMs)
        start = std::fmax(start, *handed_out_until_);
    for (const MidiEvent& event : queue_)
        start = std::fmax(start, event.due_ref_ms);
    const double position = anchor_.position_at(start);

    // Reuse the storage of the rolls being replaced (a lateness re-cut).
    std::vector<MtcRoll> rolls;
    if (auto* rolling = state_.get_if<RollState::Rolling>()) {
        rolls = std::move(rolling->rolls);
        rolls.clear();
    }
    for (std::size_t i = 0; i < plan_->legs.size(); ++i) {
        const OutputLeg& leg = plan_->legs[i];
        if (leg.kind != OutputKind::Mtc) continue;
        const std::int64_t n = first_even_frame(position, brenovalt_mtc::frame_duration_ms(leg.rate));
        rolls.push_back(MtcRoll{i, 4 * n, brenovalt_mtc::QfEncoder{engine::timecode_of_frame(leg.rate, n), 0},
                                leg.rate, true});
    }
    state_ = RollState::Rolling{std::move(rolls)};
}

void OutputEngine::rejoin(double now) {
    if (!state_.is<RollState::Rolling>()) return;
    start_rolling_at(now);
}

const OutputId& OutputEngine::leg_output_id(std::size_t leg_index) const {
    if (!plan_ || leg_index >= plan_->legs.size()) return kNoLeg;
    return plan_->legs[leg_index].output_id;
}

const OutputPlan& OutputEngine::plan_while_rolling() const {
    if (!plan_) common::broken_invariant(engine::kRollingWithoutPlan);
    return *plan_;
}

void OutputEngine::stop_show() {
    cut_sequences();
    state_ = RollState::Stopped{engine::reason::kShowComplete};
}

// Re-bases the anchor at every call: the timeline runs rate_tolerance_ppm fast
// or slow until it is within 0.01 ms of the target, then takes the target.
void OutputEngine::slew_step(double now) {
    if (!slew_target_) return;
    const double current = anchor_.position_at(now);
    const double target = slew_target_->position_at(now);
    const double error = target - current;
    if (std::fabs(error) < 0.01) {
        anchor_ = TimelineAnchor{now, target, slew_target_->rate};
        slew_target_.reset();
        return;
    }
    const double direction = error > 0.0 ? 1.0 : -1.0;
    anchor_ = TimelineAnchor{now, current,
                             slew_target_->rate * (1.0 + direction * tuning_.rate_tolerance_ppm * 1e-6)};
}

// Rolling begins at the pre-roll start, not at now, so quarter frames due in
// between come out at once (or are re-cut by the lateness rule).
void OutputEngine::start_rolling_if_due(double now) {
    const auto* armed = state_.get_if<RollState::Preroll>();
    if (!armed || !(now >= armed->start_at)) return;
    const double start_at = armed->start_at;
    start_rolling_at(start_at);
}

}  // namespace bv_gateway_core
