#include <iterator>
#include <ostream>

#include "brenovalt_mtc/timecode.hpp"
#include "common/saturating.hpp"

namespace brenovalt_mtc {

namespace {

// 29.97DF: a ten-minute block holds 17982 frames; its first minute 1800 and
// each of the other nine 1798 (numbers 0 and 1 of second 0 are dropped).
constexpr std::uint64_t kDfFramesPerTenMinutes = 17982;
constexpr std::uint64_t kDfFramesPerDroppedMinute = 1798;

}  // namespace

std::uint64_t Timecode::frame_count() const noexcept {
    const std::uint64_t h = hours, m = minutes, s = seconds, f = frames;
    const std::uint64_t whole_seconds = 3600 * h + 60 * m + s;
    const std::uint64_t plain = whole_seconds * nominal_fps(rate) + f;
    if (!is_drop_frame(rate)) return plain;
    const std::uint64_t total_minutes = 60 * h + m;
    return plain - 2 * (total_minutes - total_minutes / 10);
}

double Timecode::to_seconds() const noexcept {
    return static_cast<double>(frame_count()) / real_fps(rate);
}

double Timecode::to_position_ms() const noexcept {
    return to_seconds() * 1000.0;
}

Timecode Timecode::from_position_ms(FrameRate rate, double position_ms) noexcept {
    const double seconds = position_ms / 1000.0;
    const std::int64_t floored = common::saturating_floor<std::int64_t>(seconds * real_fps(rate));
    // Unsigned from here on: the drop-frame label count of the largest saturated
    // frame count still fits in 64 bits.
    std::uint64_t n = floored < 0 ? 0 : static_cast<std::uint64_t>(floored);
    const std::uint64_t fps = nominal_fps(rate);
    if (is_drop_frame(rate)) {
        const std::uint64_t blocks = n / kDfFramesPerTenMinutes;
        const std::uint64_t r = n % kDfFramesPerTenMinutes;
        n += 18 * blocks + (r < 2 ? 0 : 2 * ((r - 2) / kDfFramesPerDroppedMinute));
    }
    const std::uint64_t per_hour = 3600 * fps;
    const std::uint64_t per_minute = 60 * fps;
    const std::uint64_t in_hour = n % per_hour;
    const std::uint64_t in_minute = in_hour % per_minute;
    // Hours are whole hours since zero, kept in a byte: they wrap at 256 only.
    return Timecode{rate, static_cast<std::uint8_t>(n / per_hour),
                    static_cast<std::uint8_t>(in_hour / per_minute),
                    static_cast<std::uint8_t>(in_minute / fps), static_cast<std::uint8_t>(in_minute % fps)};
}

std::int64_t Timecode::frames_difference(const Timecode& other) const noexcept {
    // Both counts are far below 2^63 for any byte values of the fields.
    return static_cast<std::int64_t>(frame_count()) - static_cast<std::int64_t>(other.frame_count());
}

bool Timecode::is_valid() const noexcept {
    if (hours > 23 || minutes > 59 || seconds > 59 || frames >= nominal_fps(rate)) return false;
    const bool dropped_number = seconds == 0 && frames <= 1 && minutes % 10 != 0;
    return !(is_drop_frame(rate) && dropped_number);
}

std::string Timecode::to_string() const {
    return fmt::format("{}", *this);
}

std::ostream& operator<<(std::ostream& os, const Timecode& tc) {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "{}", tc);
    return os.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace brenovalt_mtc
