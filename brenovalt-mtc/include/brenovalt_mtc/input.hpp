#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "brenovalt_mtc/timecode.hpp"

namespace brenovalt_mtc {

// Gathers received quarter frames 0..7 back into a timecode, stamped with the
// reference time at which its piece 0 arrived.
class InputAssembler {
public:
    InputAssembler() = default;

    // d is the data byte that followed status 0xF1; t_ms its reference time.
    // Gives (piece 0's time, timecode) when d completes a valid sequence.
    std::optional<std::pair<double, Timecode>> push(std::uint8_t d, double t_ms) noexcept;

    // Wait for the next piece 0 (done on receipt of a valid full frame).
    void reset() noexcept { next_piece_ = 0; }

    std::uint8_t next_piece() const noexcept { return next_piece_; }

    // The last push completed a sequence whose fields make no valid timecode.
    bool rejected() const noexcept { return rejected_; }

private:
    std::optional<Timecode> assemble() const noexcept;

    std::array<std::uint8_t, 8> nibbles_{};
    double start_time_ms_ = 0.0;
    std::uint8_t next_piece_ = 0;
    bool rejected_ = false;
};

}  // namespace brenovalt_mtc
