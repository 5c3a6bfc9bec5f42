/*
 * Assembles a word by OR-ing each part into its own bit positions of a zeroed value, with the
 * polarity bit settled last because it depends on all the others.
 */
#include "brenovalt_ltc/frame_builder.hpp"

#include <bit>

namespace brenovalt_ltc::frame_builder {
namespace {

// Spreads the nibbles, lowest first, over the gaps between the time fields: 0x21 puts 1 at bit 4
// and 2 at bit 12.
LtcWord user_groups(std::uint32_t user_bits) {
    LtcWord word = 0;
    for (unsigned k = 0; k < 8; ++k) {
        const unsigned nibble = (user_bits >> (4 * k)) & 0xFu;
        word |= static_cast<LtcWord>(nibble) << kLtcUserGroupAt[k];
    }
    return word;
}

// Counts the two 64-bit halves separately and adds them.
unsigned popcount(LtcWord word) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(word)) +
                                 std::popcount(static_cast<std::uint64_t>(word >> 64)));
}

}  // namespace

LtcWord build_ltc_frame(const LtcTimecode& timecode, std::uint32_t user_bits, bool drop_frame,
                        bool colour_frame) noexcept {
    LtcWord word = 0;
    word |= ltc_bcd_bits(timecode.frames, kLtcFramesField);
    word |= ltc_bcd_bits(timecode.seconds, kLtcSecondsField);
    word |= ltc_bcd_bits(timecode.minutes, kLtcMinutesField);
    word |= ltc_bcd_bits(timecode.hours, kLtcHoursField);
    word |= static_cast<LtcWord>(drop_frame) << kLtcDropFrameBit;
    word |= static_cast<LtcWord>(colour_frame) << kLtcColourFrameBit;
    word |= user_groups(user_bits);
    word |= static_cast<LtcWord>(kLtcSyncWord) << kLtcSyncWordShift;

    // 80 bits in all, so an odd number of zero bits means an odd number of one bits.
    if (popcount(word) % 2 != 0) word |= static_cast<LtcWord>(1) << kLtcPolarityBit;
    // Bit 27 stayed 0 until that step, so setting it adds exactly one 1 bit and makes an odd count
    // even.
    return word;
}

}  // namespace brenovalt_ltc::frame_builder
