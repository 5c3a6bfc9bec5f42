#pragma once

#include <cstdint>

namespace brenovalt_ltc {

// The LTC codec's own rate numbering; the order differs from brenovalt_mtc::FrameRate.
enum class LtcFrameRate : std::uint8_t {
    Fps24 = 0,
    Fps25 = 1,
    Fps30 = 2,
    Fps2997NonDrop = 3,
    Fps2997Drop = 4,
};

struct LtcTimecode {
    LtcFrameRate rate = LtcFrameRate::Fps24;
    std::uint8_t hours = 0;
    std::uint8_t minutes = 0;
    std::uint8_t seconds = 0;
    std::uint8_t frames = 0;

    friend bool operator==(const LtcTimecode&, const LtcTimecode&) = default;
};

}  // namespace brenovalt_ltc
