#pragma once

#include <memory>

#include "bv_gateway_runtime/audio/stream_layer.hpp"

namespace bv_gateway_runtime::audio {

// The audio stream layer over PortAudio's ALSA host, for machines whose
// audio no JACK server serves. PortAudio's JACK layer is never used: its
// start opens a JACK client of its own, and a start that finds a JACK server
// (one that came up meanwhile) ends PortAudio again at once and says so.
class PortAudioHost : public AudioHost {
public:
    // Whether a start of PortAudio found a JACK server answering.
    [[nodiscard]] virtual bool found_jack_server() const = 0;
};

// A host of its own; PortAudio itself is one per process, so a process makes
// one (the system host's) and never destroys it: a stream worker or a call
// left behind may still use it as the process ends.
[[nodiscard]] std::shared_ptr<PortAudioHost> make_portaudio_host();

}  // namespace bv_gateway_runtime::audio
