#include "bv_gateway_core/engine/frame_timecode.hpp"

namespace bv_gateway_core::engine {

brenovalt_mtc::Timecode timecode_of_frame(brenovalt_mtc::FrameRate rate, std::int64_t frame) {
    if (frame < 0) return brenovalt_mtc::Timecode::from_frame_number(rate, 0);
    // The frame count of 24:00:00:00 is a day of frames at the rate (drop-frame
    // numbering included); labels run on from 00:00:00:00 after it.
    const std::uint64_t per_day = brenovalt_mtc::Timecode{rate, 24, 0, 0, 0}.frame_count();
    return brenovalt_mtc::Timecode::from_frame_number(rate, static_cast<std::uint64_t>(frame) % per_day);
}

}  // namespace bv_gateway_core::engine
