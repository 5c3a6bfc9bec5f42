#pragma once

#include <memory>

#include "bv_gateway_runtime/midi/port_layer.hpp"

namespace bv_gateway_runtime::midi::port_layer {

inline constexpr const char* kNativeTarget = "bv_gateway_runtime::midi";

#if defined(__linux__)
// JACK through libjack, for the server JACK_DEFAULT_SERVER names (else the default one).
std::unique_ptr<PortLayer> make_jack_layer();
// Whether the ALSA sequencer can be opened on this machine.
bool alsa_sequencer_present();
#endif
// RtMidi on its platform API: the ALSA sequencer on Linux, CoreMIDI on macOS.
std::unique_ptr<PortLayer> make_rtmidi_layer();

}  // namespace bv_gateway_runtime::midi::port_layer
