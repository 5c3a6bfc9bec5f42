#include "bv_gateway_core/engine/frame_timecode.hpp"

namespace bv_gateway_core::engine {

brenovalt_mtc::Timecode timecode_of_frame(brenovalt_mtc::FrameRate rate, std::int64_t frame) {
    return brenovalt_mtc::Timecode::from_frame_number(rate,
                                                      frame < 0 ? 0 : static_cast<std::uint64_t>(frame));
}

}  // namespace bv_gateway_core::engine
