#pragma once

#include <cstdint>

#include "brenovalt_mtc/timecode.hpp"

namespace brenovalt_mtc {

// The two-bit MTC rate code carried by quarter frames and full frames:
// 0 = 24, 1 = 25, 2 = 29.97DF, 3 = 29.97NDF and 30 (indistinguishable on the wire).
std::uint8_t mtc_rate_code(FrameRate rate) noexcept;

// Reads a rate code back (only its low two bits are used); code 3 always reads as 30.
FrameRate frame_rate_from_mtc_code(std::uint8_t code) noexcept;

}  // namespace brenovalt_mtc
