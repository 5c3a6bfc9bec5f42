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

}  // namespace brenovalt_ltc
