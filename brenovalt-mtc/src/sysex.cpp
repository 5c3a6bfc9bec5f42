/*
 * Accepts a full-frame message by length and header, then unpacks its four time bytes and returns
 * them only if they form a valid timecode.
 */
#include "brenovalt_mtc/sysex.hpp"

#include <algorithm>

#include "brenovalt_mtc/rate_code.hpp"

namespace brenovalt_mtc::sysex {

std::optional<Timecode> decode_full_frame(std::span<const std::uint8_t> bytes) noexcept {
    // This must come first: the header comparison and the reads up to index 8 rely on it.
    if (bytes.size() < kFullFrameLength) return std::nullopt;
    if (!std::equal(kFullFrameHeader.begin(), kFullFrameHeader.end(), bytes.begin())) return std::nullopt;
    const std::uint8_t hr = bytes[5];
    const Timecode tc{frame_rate_from_mtc_code((hr >> 5) & 0x03), static_cast<std::uint8_t>(hr & 0x1F),
                      bytes[6], bytes[7], bytes[8]};
    if (!tc.is_valid()) return std::nullopt;
    return tc;
}

}  // namespace brenovalt_mtc::sysex
