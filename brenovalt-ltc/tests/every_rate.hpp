#pragma once

#include "brenovalt_ltc/ltc_timecode.hpp"

namespace ltc_test {

// Every LTC rate with the frame count of its second, as the tests spell it
// out for themselves.
struct RateCase {
    brenovalt_ltc::LtcFrameRate rate;
    int frames_per_second;
};

inline constexpr RateCase kEveryRate[] = {{brenovalt_ltc::LtcFrameRate::Fps24, 24},
                                          {brenovalt_ltc::LtcFrameRate::Fps25, 25},
                                          {brenovalt_ltc::LtcFrameRate::Fps30, 30},
                                          {brenovalt_ltc::LtcFrameRate::Fps2997NonDrop, 30},
                                          {brenovalt_ltc::LtcFrameRate::Fps2997Drop, 30}};

}  // namespace ltc_test
