/*
 * Answers questions about a frame rate from one constant table, so its label, rates and drop flag
 * come from the same row. A rate finds its row by index, while a label is found by scanning.
 */
#include <ostream>

#include "brenovalt_mtc/timecode.hpp"
#include "frame_rate_table.hpp"

namespace brenovalt_mtc {

std::optional<FrameRate> frame_rate_from_wire_label(std::string_view label) noexcept {
    for (const frame_rates::Properties& entry : frame_rates::kTable)
        if (entry.wire_label == label) return entry.rate;
    return std::nullopt;
}

std::string_view wire_label(FrameRate rate) noexcept {
    return frame_rates::of(rate).wire_label;
}

std::uint8_t nominal_fps(FrameRate rate) noexcept {
    return frame_rates::of(rate).nominal_fps;
}

double real_fps(FrameRate rate) noexcept {
    return frame_rates::of(rate).real_fps;
}

double frame_duration_ms(FrameRate rate) noexcept {
    // The real rate matters here: 29.97 gives about 33.367 ms, where the nominal 30 would give
    // 33.333.
    return (1.0 / real_fps(rate)) * 1000.0;
}

bool is_drop_frame(FrameRate rate) noexcept {
    return frame_rates::of(rate).drop_frame;
}

std::ostream& operator<<(std::ostream& os, FrameRate rate) {
    return os << wire_label(rate);
}

}  // namespace brenovalt_mtc
