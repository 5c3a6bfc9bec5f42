#pragma once

#include <cstdint>

#include "bv_gateway_core/engine/output_plan.hpp"

// Mapping of timeline positions and frames into a plan's loop: the timeline
// plays normally up to restart + period, then repeats the region from restart
// to restart + period (at most `count` more times when a count is given).
namespace bv_gateway_core::engine {

// Completed loop passes at position p (a whole number): 0 before the restart
// point; a position 0.001 ms short of a region end already counts the next pass.
double loop_passes(const PlanLoop& loop, double position_ms);

// p - period * passes(p).
double loop_mapped_position(const PlanLoop& loop, double position_ms);

// The frame number that frame n (of duration frame_ms) plays inside the loop;
// never negative.
std::int64_t loop_mapped_frame(const PlanLoop& loop, std::int64_t frame, double frame_ms);

}  // namespace bv_gateway_core::engine
