#include "bv_gateway_core/engine/loop_mapping.hpp"

#include <algorithm>
#include <cmath>

#include "common/saturating.hpp"

namespace bv_gateway_core::engine {

double loop_passes(const PlanLoop& loop, double position_ms) {
    const double into_loop = position_ms - loop.restart_ms;
    if (into_loop < 0.0) return 0.0;
    const double passes = std::floor((into_loop + 0.001) / loop.period_ms);
    if (!loop.count) return passes;
    return std::min(passes, static_cast<double>(*loop.count));
}

double loop_mapped_position(const PlanLoop& loop, double position_ms) {
    return position_ms - loop.period_ms * loop_passes(loop, position_ms);
}

std::int64_t loop_mapped_frame(const PlanLoop& loop, std::int64_t frame, double frame_ms) {
    // A negative frame maps to 0 whichever way it goes.
    if (frame < 0) return 0;
    const double position = frame_ms * static_cast<double>(frame);
    if (position - loop.restart_ms < 0.0) return frame;
    const double passes = loop_passes(loop, position);
    if (!(passes > 0.0)) return frame;
    // passes > 0 implies a positive period, so the shift is not negative and the
    // subtraction cannot overflow.
    const auto shift = common::saturating_cast<std::int64_t>(std::round(loop.period_ms * passes / frame_ms));
    return std::max<std::int64_t>(frame - shift, 0);
}

}  // namespace bv_gateway_core::engine
