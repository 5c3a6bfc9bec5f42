#pragma once

#include <cstdint>

#include "brenovalt_mtc/timecode.hpp"

namespace bv_gateway_core::engine {

// The timecode label of frame number n (counted from 00:00:00:00) at a rate:
// drop-frame numbering for 29.97DF, plain numbering at the nominal 24, 25 or 30
// otherwise. Labels wrap at 24 hours, as a timecode clock does (MTC and LTC
// carry no hours above 23). A negative n counts as 0.
brenovalt_mtc::Timecode timecode_of_frame(brenovalt_mtc::FrameRate rate, std::int64_t frame);

// The number of the frame playing at a timeline position (floored; negative
// before zero). Counted as position times the rate's exact fraction (30000/1001
// for the 29.97 rates), so that a whole-millisecond position on a frame's
// start is that frame at every rate: multiplying by the rounded frames per
// second, or dividing by the rounded frame duration, lands one frame low on
// some of them (1160 ms at 25, 1001 ms at 29.97, 4100 ms at 30).
std::int64_t frame_at_position(brenovalt_mtc::FrameRate rate, double position_ms);

}  // namespace bv_gateway_core::engine
