#include "brenovalt_ltc/decoder.hpp"

namespace brenovalt_ltc::decoder {
namespace {

constexpr unsigned kDropFrameBit = 10;

unsigned bits(LtcWord word, unsigned at, unsigned width) {
    return static_cast<unsigned>(word >> at) & ((1u << width) - 1u);
}

// Units digit taken as a plain 4-bit value: 10 to 15 are not refused here.
unsigned bcd_field(LtcWord word, unsigned units_at, unsigned tens_at, unsigned tens_width) {
    return bits(word, units_at, 4) + 10u * bits(word, tens_at, tens_width);
}

}  // namespace

std::optional<LtcTimecode> decode_ltc_frame(LtcWord word) noexcept {
    const unsigned frames = bcd_field(word, 0, 8, 2);
    const unsigned seconds = bcd_field(word, 16, 24, 3);
    const unsigned minutes = bcd_field(word, 32, 40, 3);
    const unsigned hours = bcd_field(word, 48, 56, 2);

    LtcFrameRate rate;
    if (frames == 24) {
        rate = LtcFrameRate::Fps25;
    } else if (frames < 30) {
        rate = bits(word, kDropFrameBit, 1) != 0 ? LtcFrameRate::Fps2997Drop : LtcFrameRate::Fps30;
    } else {
        return std::nullopt;
    }
    if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;

    return LtcTimecode{rate, static_cast<std::uint8_t>(hours), static_cast<std::uint8_t>(minutes),
                       static_cast<std::uint8_t>(seconds), static_cast<std::uint8_t>(frames)};
}

}  // namespace brenovalt_ltc::decoder
