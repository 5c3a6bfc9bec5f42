#include <ostream>

#include "brenovalt_mtc/timecode.hpp"

namespace brenovalt_mtc {

namespace {

// The double nearest 30000/1001.
constexpr double kNtscFps = 29.97002997002997;

}  // namespace

std::optional<FrameRate> frame_rate_from_wire_label(std::string_view label) noexcept {
    if (label == "24") return FrameRate::Fps24;
    if (label == "25") return FrameRate::Fps25;
    if (label == "29.97DF") return FrameRate::Fps2997Df;
    if (label == "29.97NDF") return FrameRate::Fps2997Ndf;
    if (label == "30") return FrameRate::Fps30;
    return std::nullopt;
}

std::string_view wire_label(FrameRate rate) noexcept {
    switch (rate) {
        case FrameRate::Fps24:
            return "24";
        case FrameRate::Fps25:
            return "25";
        case FrameRate::Fps2997Df:
            return "29.97DF";
        case FrameRate::Fps2997Ndf:
            return "29.97NDF";
        case FrameRate::Fps30:
            return "30";
    }
    return "30";
}

std::uint8_t nominal_fps(FrameRate rate) noexcept {
    switch (rate) {
        case FrameRate::Fps24:
            return 24;
        case FrameRate::Fps25:
            return 25;
        case FrameRate::Fps2997Df:
        case FrameRate::Fps2997Ndf:
        case FrameRate::Fps30:
            return 30;
    }
    return 30;
}

double real_fps(FrameRate rate) noexcept {
    switch (rate) {
        case FrameRate::Fps24:
            return 24.0;
        case FrameRate::Fps25:
            return 25.0;
        case FrameRate::Fps2997Df:
        case FrameRate::Fps2997Ndf:
            return kNtscFps;
        case FrameRate::Fps30:
            return 30.0;
    }
    return 30.0;
}

double frame_duration_ms(FrameRate rate) noexcept {
    return (1.0 / real_fps(rate)) * 1000.0;
}

bool is_drop_frame(FrameRate rate) noexcept {
    return rate == FrameRate::Fps2997Df;
}

std::ostream& operator<<(std::ostream& os, FrameRate rate) {
    return os << wire_label(rate);
}

}  // namespace brenovalt_mtc
