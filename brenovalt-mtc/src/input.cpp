/*
 * Collects the eight nibbles of a quarter-frame cycle in order and turns them into a timecode when
 * piece 7 arrives. `next_piece_` is the whole sequence state: 0 means waiting, and any piece out
 * of turn returns to it.
 */
#include "brenovalt_mtc/input.hpp"

#include "brenovalt_mtc/rate_code.hpp"

namespace brenovalt_mtc {

std::optional<std::pair<double, Timecode>> InputAssembler::push(std::uint8_t d, double t_ms) noexcept {
    const std::uint8_t piece = (d >> 4) & 0x07;
    const std::uint8_t nibble = d & 0x0F;
    // The flag describes one push only, so it is cleared before any early return.
    rejected_ = false;
    if (piece == 0) {
        nibbles_[0] = nibble;
        start_time_ms_ = t_ms;
        next_piece_ = 1;
        return std::nullopt;
    }
    // While waiting, `next_piece_` is 0 and pieces 1 to 7 can never match it, so they are dropped
    // here.
    if (piece != next_piece_) {
        next_piece_ = 0;
        return std::nullopt;
    }
    nibbles_[piece] = nibble;
    if (piece < 7) {
        next_piece_ = static_cast<std::uint8_t>(piece + 1);
        return std::nullopt;
    }
    next_piece_ = 0;
    const std::optional<Timecode> tc = assemble();
    rejected_ = !tc;
    if (!tc) return std::nullopt;
    return std::pair{start_time_ms_, *tc};
}

std::optional<Timecode> InputAssembler::assemble() const noexcept {
    const auto join = [this](int high, int low) {
        return static_cast<std::uint8_t>(nibbles_[high] * 16 + nibbles_[low]);
    };
    // The nibbles are joined whole: a set reserved bit pushes a field out of range.
    const std::uint8_t seconds = join(3, 2);
    const std::uint8_t minutes = join(5, 4);
    const std::uint8_t hour_byte = join(7, 6);
    const std::uint8_t frames = join(1, 0);
    // Nibbles 2 and 1 from pieces 7 and 6 make 0x21: hours 1, rate code 1, which is 25 fps.
    const std::uint8_t hours = hour_byte & 0x1F;
    const std::uint8_t rate_code = (hour_byte >> 5) & 0x03;
    const Timecode tc{frame_rate_from_mtc_code(rate_code), hours, minutes, seconds, frames};
    if (!tc.is_valid()) return std::nullopt;
    return tc;
}

}  // namespace brenovalt_mtc
