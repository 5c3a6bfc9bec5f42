/*
 * Cuts a timecode into eight data bytes, each with the piece number in its high nibble and up to
 * four bits of a field in its low one. `QfEncoder::next` walks through the pieces and changes the
 * timecode only between cycles, so all eight bytes of a cycle describe the same frame.
 */
#include "brenovalt_mtc/qf.hpp"

#include <fmt/format.h>

#include "brenovalt_mtc/rate_code.hpp"
#include "common/broken_invariant.hpp"
#include "frame_advance.hpp"

namespace brenovalt_mtc {
namespace {

// Kept out of encode_piece so that formatting the text costs the encoder nothing.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void piece_out_of_range(std::uint8_t piece) {
    common::broken_invariant(fmt::format("quarter-frame piece index out of range: {}", piece));
}

}  // namespace

std::uint8_t encode_piece(const Timecode& tc, std::uint8_t piece) noexcept {
    std::uint8_t nibble = 0;
    switch (piece) {
        case 0:
            nibble = tc.frames & 0x0F;
            break;
        case 1:
            // Frame 29 is 0x1D, so piece 0 carries 0xD and this piece carries 1.
            nibble = (tc.frames >> 4) & 0x01;
            break;
        case 2:
            nibble = tc.seconds & 0x0F;
            break;
        case 3:
            nibble = (tc.seconds >> 4) & 0x03;
            break;
        case 4:
            nibble = tc.minutes & 0x0F;
            break;
        case 5:
            nibble = (tc.minutes >> 4) & 0x03;
            break;
        case 6:
            nibble = tc.hours & 0x0F;
            break;
        case 7:
            // The rate code sits above the top hour bit: hour 1 at 25 fps gives nibble 2 and the
            // byte 0x72.
            nibble = static_cast<std::uint8_t>(((tc.hours >> 4) & 0x01) | (mtc_rate_code(tc.rate) << 1));
            break;
        default:
            piece_out_of_range(piece);
    }
    return static_cast<std::uint8_t>((piece << 4) | nibble);
}

std::uint8_t QfEncoder::next() noexcept {
    const std::uint8_t byte = encode_piece(current, next_piece);
    if (next_piece != 7) {
        ++next_piece;
        return byte;
    }
    next_piece = 0;
    // Eight quarter frames last two frames. Stepping singly lets each step skip dropped numbers:
    // 00:00:59;28 goes to ;29, then to 00:01:00;02.
    advance_one_frame(current);
    advance_one_frame(current);
    return byte;
}

}  // namespace brenovalt_mtc
