#pragma once

#include <cstdint>

#include "brenovalt_mtc/timecode.hpp"

namespace brenovalt_mtc {

// The quarter-frame data byte (the byte after status 0xF1) of piece 0..7 for a
// timecode. A piece above 7 is a broken invariant: the program stops with
// "quarter-frame piece index out of range: {}" (noexcept: no caller recovers).
std::uint8_t encode_piece(const Timecode& tc, std::uint8_t piece) noexcept;

// The endless quarter-frame stream of a running timecode. Owners set both
// fields directly (next_piece 0) when they start or re-seed a roll.
struct QfEncoder {
    Timecode current;             // the timecode the eight pieces of this cycle carry
    std::uint8_t next_piece = 0;  // 0..7

    // The data byte of the next piece. After piece 7 the current timecode
    // advances two frames (hours wrap 23 -> 0).
    std::uint8_t next() noexcept;
};

}  // namespace brenovalt_mtc
