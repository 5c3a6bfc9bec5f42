/*
 * Small inline helpers that give the length of a quarter frame and build the MIDI events for
 * quarter-frame and full-frame messages.
 */
#pragma once

#include <cstdint>

#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_core/engine/midi_event.hpp"

namespace bv_gateway_core::engine {

inline double quarter_frame_ms(brenovalt_mtc::FrameRate rate) {
    // Four quarter frames make one frame: at 25 fps, a 40 ms frame gives 10 ms.
    return brenovalt_mtc::frame_duration_ms(rate) * 0.25;
}

inline MidiEvent quarter_frame_event(const OutputId& output_id, double due_ref_ms, std::uint8_t data) {
    MidiEvent event{output_id, due_ref_ms, false, {}};
    // A quarter frame fills just the first data element.
    event.data[0] = data;
    return event;
}

inline MidiEvent full_frame_event(const OutputId& output_id, double due_ref_ms,
                                  const brenovalt_mtc::Timecode& timecode) {
    return MidiEvent{output_id, due_ref_ms, true, full_frame_message(timecode)};
}

}  // namespace bv_gateway_core::engine
