/*
 * Converts a running frame count into a timecode label, treating negative frames as 0. Drop-frame
 * rates first have the skipped labels added back, so that plain division then gives the fields.
 */
#include "bv_gateway_core/engine/frame_label.hpp"

namespace bv_gateway_core::engine {

namespace {

// 29.97DF: a ten-minute block holds 17982 frames, its first minute 1800 and
// each of the nine others 1798.
constexpr std::uint64_t kDfFramesPerTenMinutes = 17982;
constexpr std::uint64_t kDfFramesPerDroppedMinute = 1798;

}  // namespace

brenovalt_mtc::Timecode timecode_of_frame(brenovalt_mtc::FrameRate rate, std::int64_t frame) {
    std::uint64_t n = frame < 0 ? 0 : static_cast<std::uint64_t>(frame);
    if (brenovalt_mtc::is_drop_frame(rate)) {
        const std::uint64_t blocks = n / kDfFramesPerTenMinutes;
        const std::uint64_t r = n % kDfFramesPerTenMinutes;
        // Two labels are skipped in nine of every ten minutes, 18 per block. Frame 1800 becomes
        // 1802, labelled 00:01:00:02. The r < 2 test keeps the unsigned subtraction from wrapping.
        n += 18 * blocks + (r < 2 ? 0 : 2 * ((r - 2) / kDfFramesPerDroppedMinute));
    }
    const std::uint64_t fps = brenovalt_mtc::nominal_fps(rate);
    const std::uint64_t per_hour = 3600 * fps;
    const std::uint64_t per_minute = 60 * fps;
    const std::uint64_t in_hour = n % per_hour;
    const std::uint64_t in_minute = in_hour % per_minute;
    return brenovalt_mtc::Timecode{
        rate, static_cast<std::uint8_t>(n / per_hour), static_cast<std::uint8_t>(in_hour / per_minute),
        static_cast<std::uint8_t>(in_minute / fps), static_cast<std::uint8_t>(in_minute % fps)};
}

}  // namespace bv_gateway_core::engine
