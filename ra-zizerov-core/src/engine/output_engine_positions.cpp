/*
 * Answers where a leg stands now and keeps the last emitted timecode for reporting. A position
 * query is not passive: it advances the slew, may start a due roll and may end the show, just as
 * pop_due does. The note_ methods store emissions of the plan's first leg only, and the
 * last_emitted getters read them back.
 */
#include <algorithm>

#include "bv_gateway_core/engine/loop_mapping.hpp"
#include "bv_gateway_core/engine/output_engine.hpp"
#include "common/saturating.hpp"

namespace bv_gateway_core {

std::optional<LegPosition> OutputEngine::position_now_leg(OutputKind kind,
                                                          std::optional<std::string_view> output_id,
                                                          double now) {
    // The slew goes first, so that a roll started next takes its position from the updated anchor.
    slew_step(now);
    start_rolling_if_due(now);
    if (!state_.is<RollState::Rolling>()) return std::nullopt;
    const OutputPlan& current = plan_while_rolling();
    const auto leg = std::find_if(current.legs.begin(), current.legs.end(), [&](const OutputLeg& l) {
        // Without an output id, the first leg of the kind is taken.
        return l.kind == kind && (!output_id || l.output_id == *output_id);
    });
    if (leg == current.legs.end()) return std::nullopt;

    const double position = anchor_.position_at(now);
    // The end is compared with the unmapped position, since a looped one would keep jumping back
    // before it.
    if (current.end_ms && position >= *current.end_ms) {
        stop_show();
        return std::nullopt;
    }
    if (!current.loop) return LegPosition{false, 0.0, 0.0, position, kind, leg->rate};
    const double passes = engine::loop_passes(*current.loop, position);
    // With a restart at 10000 and a period of 4000, position 19000 has made 2 passes and maps to
    // 11000.
    return LegPosition{true, passes,   current.loop->period_ms, position - current.loop->period_ms * passes,
                       kind, leg->rate};
}

void OutputEngine::note_emitted(OutputKind kind, const brenovalt_mtc::Timecode& timecode,
                                double position_ms) {
    if (!plan_ || plan_->legs.empty() || plan_->legs.front().kind != kind) return;
    last_emission_ = LastEmission{position_ms, timecode};
}

void OutputEngine::note_emitted_for(OutputKind kind, std::string_view output_id,
                                    const brenovalt_mtc::Timecode& timecode, double position_ms) {
    if (!plan_ || plan_->legs.empty()) return;
    const OutputLeg& first = plan_->legs.front();
    // Matching the id as well tells apart two legs of the same kind.
    if (first.kind != kind || first.output_id != output_id) return;
    last_emission_ = LastEmission{position_ms, timecode};
}

std::optional<std::pair<std::int64_t, std::string>> OutputEngine::last_emitted() const {
    if (!last_emission_) return std::nullopt;
    return std::pair{common::saturating_cast<std::int64_t>(last_emission_->position_ms),
                     last_emission_->timecode.to_string()};
}

std::optional<std::pair<std::uint64_t, brenovalt_mtc::FrameRate>> OutputEngine::last_emitted_frames() const {
    if (!last_emission_) return std::nullopt;
    return std::pair{last_emission_->timecode.frame_count(), last_emission_->timecode.rate};
}

}  // namespace bv_gateway_core
