#pragma once

#include <cstdint>

#include "brenovalt_ltc/ltc_timecode.hpp"
#include "brenovalt_ltc/word.hpp"

namespace brenovalt_ltc::frame_builder {

// Builds the 80-bit word: BCD time fields (a tens digit cut to the width of
// its bits), user bits (group k holds bits 4(k-1) to 4k-1), the drop-frame
// flag in bit 10, the colour-frame flag in bit 11, the sync word in bits 64 to
// 79, and bit 27 set when needed so that the word holds an even number of zero
// bits. The timecode's rate is not read: the caller says whether it is drop-frame.
[[nodiscard]] LtcWord build_ltc_frame(const LtcTimecode& timecode, std::uint32_t user_bits, bool drop_frame,
                                      bool colour_frame) noexcept;

}  // namespace brenovalt_ltc::frame_builder
