#pragma once

#include <cstdint>

#include "brenovalt_ltc/ltc_timecode.hpp"
#include "brenovalt_ltc/word.hpp"

namespace brenovalt_ltc::frame_builder {

// Builds the 80-bit word laid out in word.hpp: the BCD time fields (a tens
// digit cut to the width of its field), the user bits, the drop-frame and
// colour-frame flags, the sync word, and the polarity bit set when needed so
// that the word holds an even number of zero bits. The timecode's rate is not
// read: the caller says whether it is drop-frame.
[[nodiscard]] LtcWord build_ltc_frame(const LtcTimecode& timecode, std::uint32_t user_bits, bool drop_frame,
                                      bool colour_frame) noexcept;

}  // namespace brenovalt_ltc::frame_builder
