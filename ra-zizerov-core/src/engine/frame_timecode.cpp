#include "bv_gateway_core/engine/frame_timecode.hpp"

#include "common/saturating.hpp"

namespace bv_gateway_core::engine {

brenovalt_mtc::Timecode timecode_of_frame(brenovalt_mtc::FrameRate rate, std::int64_t frame) {
    if (frame < 0) return brenovalt_mtc::Timecode::from_frame_number(rate, 0);
    // The frame count of 24:00:00:00 is a day of frames at the rate (drop-frame
    // numbering included); labels run on from 00:00:00:00 after it.
    const std::uint64_t per_day = brenovalt_mtc::Timecode{rate, 24, 0, 0, 0}.frame_count();
    return brenovalt_mtc::Timecode::from_frame_number(rate, static_cast<std::uint64_t>(frame) % per_day);
}

std::int64_t frame_at_position(brenovalt_mtc::FrameRate rate, double position_ms) {
    // Both products are whole numbers below 2^53 for whole-millisecond
    // positions within ~9,000 years, and the quotient of two exact doubles is
    // correctly rounded: exact whenever the true quotient is a whole frame.
    const bool ntsc = rate == brenovalt_mtc::FrameRate::Fps2997Df || rate == brenovalt_mtc::FrameRate::Fps2997Ndf;
    const double frames_per_unit = ntsc ? 30000.0 : static_cast<double>(brenovalt_mtc::nominal_fps(rate));
    const double ms_per_unit = ntsc ? 1001000.0 : 1000.0;
    return common::saturating_floor<std::int64_t>(position_ms * frames_per_unit / ms_per_unit);
}

}  // namespace bv_gateway_core::engine
