/*
 * Steps a timecode by carrying from frames up to hours, stopping at the first field that does not
 * overflow: 00:00:59;29 at 29.97DF becomes 00:01:00;02.
 */
#include "frame_advance.hpp"

namespace brenovalt_mtc {

void advance_one_frame(Timecode& tc) noexcept {
    ++tc.frames;
    if (tc.frames < nominal_fps(tc.rate)) return;
    tc.frames = 0;
    ++tc.seconds;
    if (tc.seconds < 60) return;
    tc.seconds = 0;
    ++tc.minutes;
    // This needs the minute already raised; minute 60 counts as a multiple of ten, just like the 0
    // it becomes.
    if (is_drop_frame(tc.rate) && tc.minutes % 10 != 0) tc.frames = 2;
    if (tc.minutes < 60) return;
    tc.minutes = 0;
    tc.hours = tc.hours >= 23 ? 0 : static_cast<std::uint8_t>(tc.hours + 1);
}

}  // namespace brenovalt_mtc
