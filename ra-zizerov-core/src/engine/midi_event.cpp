/*
 * Builds the ten-byte MTC full-frame SysEx message that locates a receiver at one timecode.
 */
#include "bv_gateway_core/engine/midi_event.hpp"

#include "brenovalt_mtc/rate_code.hpp"
#include "brenovalt_mtc/sysex.hpp"

namespace bv_gateway_core::engine {

std::array<std::uint8_t, 10> full_frame_message(const brenovalt_mtc::Timecode& tc) {
    const auto& header = brenovalt_mtc::sysex::kFullFrameHeader;
    // The rate code sits above the five hour bits: code 1 at hour 10 gives 42.
    const auto hr = static_cast<std::uint8_t>(brenovalt_mtc::mtc_rate_code(tc.rate) * 32 + (tc.hours & 0x1F));
    return {header[0], header[1],  header[2],  header[3], header[4],
            hr,        tc.minutes, tc.seconds, tc.frames, 0xF7};
}

}  // namespace bv_gateway_core::engine
