/*
 * Translates between rates and two-bit codes through the shared table, where a flag on each row
 * decides which of the two rates holding code 3 is read back.
 */
#include "brenovalt_mtc/rate_code.hpp"

#include "frame_rate_table.hpp"

namespace brenovalt_mtc {

std::uint8_t mtc_rate_code(FrameRate rate) noexcept {
    return frame_rates::of(rate).mtc_code;
}

FrameRate frame_rate_from_mtc_code(std::uint8_t code) noexcept {
    const auto low_bits = static_cast<std::uint8_t>(code & 0x03);
    for (const frame_rates::Properties& entry : frame_rates::kTable)
        if (entry.mtc_code == low_bits && entry.read_from_mtc_code) return entry.rate;
    return FrameRate::Fps30;
}

}  // namespace brenovalt_mtc
