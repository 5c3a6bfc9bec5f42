#pragma once

// Readable test failure output for timecodes.

#include <ostream>

#include "brenovalt_ltc/ltc_timecode.hpp"

namespace brenovalt_ltc {

inline void PrintTo(const LtcTimecode& tc, std::ostream* os) {
    *os << "rate " << static_cast<int>(tc.rate) << ' ' << int{tc.hours} << ':' << int{tc.minutes} << ':'
        << int{tc.seconds} << ':' << int{tc.frames};
}

}  // namespace brenovalt_ltc
