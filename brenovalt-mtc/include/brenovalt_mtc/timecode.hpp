#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brenovalt_mtc {

// The five frame rates. The codes are stored and compared by other modules.
enum class FrameRate : std::uint8_t {
    Fps24 = 0,
    Fps25 = 1,
    Fps2997Df = 2,   // 29.97 drop-frame
    Fps2997Ndf = 3,  // 29.97 non-drop
    Fps30 = 4,
};

// Exact, case-sensitive match of the whole text against "24", "25", "29.97DF",
// "29.97NDF" and "30"; anything else gives none.
std::optional<FrameRate> frame_rate_from_wire_label(std::string_view label) noexcept;

// "24", "25", "29.97DF", "29.97NDF" or "30".
std::string_view wire_label(FrameRate rate) noexcept;

// Frame numbers run 0 .. nominal_fps - 1: 24, 25, 30, 30, 30.
std::uint8_t nominal_fps(FrameRate rate) noexcept;

// 24.0, 25.0, 29.97002997002997 (both 29.97 rates), 30.0.
double real_fps(FrameRate rate) noexcept;

// (1.0 / real_fps) * 1000.0 ms.
double frame_duration_ms(FrameRate rate) noexcept;

bool is_drop_frame(FrameRate rate) noexcept;

// Five one-byte fields. Fields may be out of range; only is_valid checks them.
struct Timecode {
    FrameRate rate = FrameRate::Fps24;
    std::uint8_t hours = 0;
    std::uint8_t minutes = 0;
    std::uint8_t seconds = 0;
    std::uint8_t frames = 0;

    // Frames elapsed since 00:00:00:00 at this rate; for 29.97DF the dropped
    // numbers are not counted.
    std::uint64_t frame_count() const noexcept;

    // frame_count() / real_fps(rate).
    double to_seconds() const noexcept;
    double to_position_ms() const noexcept;

    // The timecode at a position, floored to a whole frame. Negative and NaN
    // positions give 00:00:00:00; hours are not wrapped at 24.
    static Timecode from_position_ms(FrameRate rate, double position_ms) noexcept;

    // The label of frame number n counted from 00:00:00:00: drop-frame numbers
    // skipped at 29.97DF, plain numbering at the nominal rate otherwise; hours
    // are not wrapped at 24 (the byte wraps at 256).
    static Timecode from_frame_number(FrameRate rate, std::uint64_t n) noexcept;

    // frame_count() - other.frame_count(), each counted at its own rate.
    std::int64_t frames_difference(const Timecode& other) const noexcept;

    bool is_valid() const noexcept;

    // "HH:MM:SS:FF", with ";" before the frames at 29.97DF.
    std::string to_string() const;

    friend bool operator==(const Timecode&, const Timecode&) = default;
};

std::ostream& operator<<(std::ostream& os, FrameRate rate);
std::ostream& operator<<(std::ostream& os, const Timecode& tc);

}  // namespace brenovalt_mtc

template <>
struct fmt::formatter<brenovalt_mtc::FrameRate> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(brenovalt_mtc::FrameRate rate, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(brenovalt_mtc::wire_label(rate), ctx);
    }
};

template <>
struct fmt::formatter<brenovalt_mtc::Timecode> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }

    template <class FormatContext>
    auto format(const brenovalt_mtc::Timecode& tc, FormatContext& ctx) const {
        const char separator = brenovalt_mtc::is_drop_frame(tc.rate) ? ';' : ':';
        return fmt::format_to(ctx.out(), "{:02}:{:02}:{:02}{}{:02}", tc.hours, tc.minutes, tc.seconds,
                              separator, tc.frames);
    }
};
