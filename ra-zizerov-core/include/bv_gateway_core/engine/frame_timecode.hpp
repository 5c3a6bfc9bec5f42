#pragma once

#include <cstdint>

#include "brenovalt_mtc/timecode.hpp"

namespace bv_gateway_core::engine {

// The timecode label of frame number n (counted from 00:00:00:00) at a rate:
// drop-frame numbering for 29.97DF, plain numbering at the nominal 24, 25 or 30
// otherwise. Labels wrap at 24 hours, as a timecode clock does (MTC and LTC
// carry no hours above 23). A negative n counts as 0.
brenovalt_mtc::Timecode timecode_of_frame(brenovalt_mtc::FrameRate rate, std::int64_t frame);

}  // namespace bv_gateway_core::engine
