/*
 * Reads the BCD fields of a word into numbers, infers the rate from the frame number and the flag,
 * then range-checks the rest.
 */
#include "brenovalt_ltc/decoder.hpp"

namespace brenovalt_ltc::decoder {

std::optional<LtcTimecode> decode_ltc_frame(LtcWord word) noexcept {
    const unsigned frames = read_ltc_bcd(word, kLtcFramesField);
    const unsigned seconds = read_ltc_bcd(word, kLtcSecondsField);
    const unsigned minutes = read_ltc_bcd(word, kLtcMinutesField);
    const unsigned hours = read_ltc_bcd(word, kLtcHoursField);

    LtcFrameRate rate;
    // Tested ahead of the flag, so frame 24 gives Fps25 even with the drop-frame bit set.
    if (frames == 24) {
        rate = LtcFrameRate::Fps25;
    } else if (frames < 30) {
        rate = ltc_bits(word, kLtcDropFrameBit, 1) != 0 ? LtcFrameRate::Fps2997Drop : LtcFrameRate::Fps30;
    } else {
        return std::nullopt;
    }
    // A field can hold more than its range: hours with tens 2 and units 9 read as 29.
    if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;

    return LtcTimecode{rate, static_cast<std::uint8_t>(hours), static_cast<std::uint8_t>(minutes),
                       static_cast<std::uint8_t>(seconds), static_cast<std::uint8_t>(frames)};
}

}  // namespace brenovalt_ltc::decoder
