#pragma once

#include <optional>

#include "brenovalt_ltc/bit_decoder.hpp"
#include "brenovalt_ltc/ltc_timecode.hpp"
#include "brenovalt_ltc/word.hpp"

namespace brenovalt_ltc::decoder {

// Reads a received word (first received bit as bit 0; the caller has found the
// sync word) back into a timecode. The rate comes from the frame number and
// the drop-frame flag: frame 24 means 25 fps; frames below 30 otherwise mean
// 29.97 drop-frame with the flag and 30 without it, so 24 and 29.97 non-drop
// are never reported. None when frames >= 30, hours > 23, minutes > 59 or
// seconds > 59. Nothing else is checked.
[[nodiscard]] std::optional<LtcTimecode> decode_ltc_frame(LtcWord word) noexcept;

}  // namespace brenovalt_ltc::decoder
