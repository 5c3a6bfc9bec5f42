#pragma once

#include "brenovalt_mtc/timecode.hpp"

namespace brenovalt_mtc {

// One frame forward at the timecode's nominal rate in byte arithmetic,
// skipping the dropped numbers of 29.97DF; hours that would pass 23 become 0.
void advance_one_frame(Timecode& tc) noexcept;

}  // namespace brenovalt_mtc
