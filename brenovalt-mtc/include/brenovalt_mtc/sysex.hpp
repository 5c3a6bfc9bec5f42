#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "brenovalt_mtc/timecode.hpp"

namespace brenovalt_mtc::sysex {

// F0 7F 7F 01 01 hr mn sc fr F7: hr = rate code * 32 + hours (5 bits).
inline constexpr std::size_t kFullFrameLength = 10;
inline constexpr std::array<std::uint8_t, 5> kFullFrameHeader{0xF0, 0x7F, 0x7F, 0x01, 0x01};

// The timecode of a full-frame message (all-call device 7F only), or none when
// the bytes are not one or the timecode is not valid. Bytes from index 9 on are
// not examined.
std::optional<Timecode> decode_full_frame(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace brenovalt_mtc::sysex
