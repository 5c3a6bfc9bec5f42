#include "brenovalt_mtc/rate_code.hpp"

namespace brenovalt_mtc {

std::uint8_t mtc_rate_code(FrameRate rate) noexcept {
    switch (rate) {
        case FrameRate::Fps24:
            return 0;
        case FrameRate::Fps25:
            return 1;
        case FrameRate::Fps2997Df:
            return 2;
        case FrameRate::Fps2997Ndf:
        case FrameRate::Fps30:
            return 3;
    }
    return 3;
}

FrameRate frame_rate_from_mtc_code(std::uint8_t code) noexcept {
    switch (code & 0x03) {
        case 0:
            return FrameRate::Fps24;
        case 1:
            return FrameRate::Fps25;
        case 2:
            return FrameRate::Fps2997Df;
        default:
            return FrameRate::Fps30;
    }
}

}  // namespace brenovalt_mtc
