#pragma once

#include <cstdint>

namespace brenovalt_ltc {

// One LTC word: word bit i is integer bit i, bit 0 sent and received first.
// Only bits 0 to 79 are used; bits 80 to 127 are always 0.
__extension__ typedef unsigned __int128 LtcWord;

inline constexpr unsigned kLtcWordBits = 80;

// The sync word in bits 64 to 79, bit 64 being its lowest bit.
inline constexpr std::uint16_t kLtcSyncWord = 0xBFFC;
inline constexpr unsigned kLtcSyncWordShift = 64;

// A BCD time field: the units digit in four bits at `units_at`, the tens digit
// in `tens_width` bits at `tens_at`.
struct LtcBcdField {
    unsigned units_at;
    unsigned tens_at;
    unsigned tens_width;
};

inline constexpr LtcBcdField kLtcFramesField{0, 8, 2};
inline constexpr LtcBcdField kLtcSecondsField{16, 24, 3};
inline constexpr LtcBcdField kLtcMinutesField{32, 40, 3};
inline constexpr LtcBcdField kLtcHoursField{48, 56, 2};

inline constexpr unsigned kLtcDropFrameBit = 10;
inline constexpr unsigned kLtcColourFrameBit = 11;
// Set when needed so that the word holds an even number of zero bits.
inline constexpr unsigned kLtcPolarityBit = 27;

// User group k (1 to 8) holds user bits 4(k-1) to 4k-1, four bits from kLtcUserGroupAt[k-1].
inline constexpr unsigned kLtcUserGroupAt[8] = {4, 12, 20, 28, 36, 44, 52, 60};

// `width` bits of the word from bit `at`.
constexpr unsigned ltc_bits(LtcWord word, unsigned at, unsigned width) noexcept {
    return static_cast<unsigned>(word >> at) & ((1u << width) - 1u);
}

// The value of a BCD field; a units digit of 10 to 15 is taken as it stands.
constexpr unsigned read_ltc_bcd(LtcWord word, LtcBcdField field) noexcept {
    return ltc_bits(word, field.units_at, 4) + 10u * ltc_bits(word, field.tens_at, field.tens_width);
}

// The bits of a BCD field holding `value`, its tens digit cut to the field's width.
constexpr LtcWord ltc_bcd_bits(unsigned value, LtcBcdField field) noexcept {
    const unsigned units = value % 10u;
    const unsigned tens = (value / 10u) & ((1u << field.tens_width) - 1u);
    return (static_cast<LtcWord>(units) << field.units_at) | (static_cast<LtcWord>(tens) << field.tens_at);
}

}  // namespace brenovalt_ltc
