#pragma once

#include <array>
#include <cstdint>

#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_core/engine/output_id.hpp"

namespace bv_gateway_core {

// One due MIDI message of the output engine. A quarter frame (full_frame
// false) carries its data byte in data[0] and is sent as F1 data[0]; a full
// frame carries the whole ten-byte message F0 7F 7F 01 01 hr mn sc fr F7.
struct MidiEvent {
    OutputId output_id;  // the leg's output id, shared with the plan; empty when the leg is not found
    double due_ref_ms = 0.0;
    bool full_frame = false;
    std::array<std::uint8_t, 10> data{};

    friend bool operator==(const MidiEvent&, const MidiEvent&) = default;
};

namespace engine {

// The full-frame message for a timecode: hr = MTC rate code * 32 + hours cut to
// five bits; minutes, seconds and frames as they are.
std::array<std::uint8_t, 10> full_frame_message(const brenovalt_mtc::Timecode& tc);

}  // namespace engine
}  // namespace bv_gateway_core
