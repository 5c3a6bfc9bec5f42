#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brenovalt_mtc/timecode.hpp"

namespace brenovalt_mtc::frame_rates {

// Everything fixed about one frame rate.
struct Properties {
    FrameRate rate;
    std::string_view wire_label;
    std::uint8_t nominal_fps;  // frame numbers run 0 .. nominal_fps - 1
    double real_fps;
    bool drop_frame;
    std::uint8_t mtc_code;    // the two-bit rate code of quarter frames and full frames
    bool read_from_mtc_code;  // the rate a received code means (29.97NDF and 30 share code 3: 30)
};

// The double nearest 30000/1001.
inline constexpr double kNtscFps = 29.97002997002997;

// In code order: entry i describes FrameRate code i.
inline constexpr std::array<Properties, 5> kTable{{
    {FrameRate::Fps24, "24", 24, 24.0, false, 0, true},
    {FrameRate::Fps25, "25", 25, 25.0, false, 1, true},
    {FrameRate::Fps2997Df, "29.97DF", 30, kNtscFps, true, 2, true},
    {FrameRate::Fps2997Ndf, "29.97NDF", 30, kNtscFps, false, 3, false},
    {FrameRate::Fps30, "30", 30, 30.0, false, 3, true},
}};

static_assert([] {
    for (std::size_t i = 0; i < kTable.size(); ++i)
        if (static_cast<std::size_t>(kTable[i].rate) != i) return false;
    return true;
}());

// A rate is only ever made from its listed codes; one forged by a cast reads as 30.
constexpr const Properties& of(FrameRate rate) noexcept {
    const auto code = static_cast<std::size_t>(rate);
    return code < kTable.size() ? kTable[code] : kTable[static_cast<std::size_t>(FrameRate::Fps30)];
}

}  // namespace brenovalt_mtc::frame_rates
