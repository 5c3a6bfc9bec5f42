#include "brenovalt_ltc/frame_builder.hpp"

#include <bit>

namespace brenovalt_ltc::frame_builder {
namespace {

constexpr unsigned kDropFrameBit = 10;
constexpr unsigned kColourFrameBit = 11;
constexpr unsigned kPolarityBit = 27;

// Units digit at `units_at` (four bits), tens digit cut to `tens_width` bits at `tens_at`.
LtcWord bcd_field(std::uint8_t value, unsigned units_at, unsigned tens_at, unsigned tens_width) {
    const unsigned units = value % 10u;
    const unsigned tens = (value / 10u) & ((1u << tens_width) - 1u);
    return (static_cast<LtcWord>(units) << units_at) | (static_cast<LtcWord>(tens) << tens_at);
}

// User group k (1 to 8) holds user bits 4(k-1) to 4k-1.
constexpr unsigned kUserGroupAt[8] = {4, 12, 20, 28, 36, 44, 52, 60};

LtcWord user_groups(std::uint32_t user_bits) {
    LtcWord word = 0;
    for (unsigned k = 0; k < 8; ++k) {
        const unsigned nibble = (user_bits >> (4 * k)) & 0xFu;
        word |= static_cast<LtcWord>(nibble) << kUserGroupAt[k];
    }
    return word;
}

unsigned popcount(LtcWord word) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(word)) +
                                 std::popcount(static_cast<std::uint64_t>(word >> 64)));
}

}  // namespace

LtcWord build_ltc_frame(const LtcTimecode& timecode, std::uint32_t user_bits, bool drop_frame,
                        bool colour_frame) noexcept {
    LtcWord word = 0;
    word |= bcd_field(timecode.frames, 0, 8, 2);
    word |= bcd_field(timecode.seconds, 16, 24, 3);
    word |= bcd_field(timecode.minutes, 32, 40, 3);
    word |= bcd_field(timecode.hours, 48, 56, 2);
    word |= static_cast<LtcWord>(drop_frame) << kDropFrameBit;
    word |= static_cast<LtcWord>(colour_frame) << kColourFrameBit;
    word |= user_groups(user_bits);
    word |= static_cast<LtcWord>(kLtcSyncWord) << kLtcSyncWordShift;

    // 80 bits in all, so an odd number of zero bits means an odd number of one bits.
    if (popcount(word) % 2 != 0) word |= static_cast<LtcWord>(1) << kPolarityBit;
    return word;
}

}  // namespace brenovalt_ltc::frame_builder
