#include <cmath>

#include "bv_gateway_core/engine/output_engine.hpp"

namespace bv_gateway_core {

// Re-bases the anchor at every call: the timeline runs rate_tolerance_ppm fast
// or slow until it is within 0.01 ms of the target, then takes the target.
void OutputEngine::slew_step(double now) {
    if (!slew_target) return;
    const double current = anchor.position_at(now);
    const double target = slew_target->position_at(now);
    const double error = target - current;
    if (std::fabs(error) < 0.01) {
        anchor = TimelineAnchor{now, target, slew_target->rate};
        slew_target.reset();
        return;
    }
    const double direction = error > 0.0 ? 1.0 : -1.0;
    anchor = TimelineAnchor{now, current, slew_target->rate * (1.0 + direction * rate_tolerance_ppm * 1e-6)};
}

// Rolling begins at the pre-roll start, not at now, so quarter frames due in
// between come out at once (or are re-cut by the lateness rule).
void OutputEngine::start_rolling_if_due(double now) {
    const auto* armed = state.get_if<RollState::Preroll>();
    if (!armed || !(now >= armed->start_at)) return;
    const double start_at = armed->start_at;
    start_rolling_at(start_at);
}

}  // namespace bv_gateway_core
