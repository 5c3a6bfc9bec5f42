#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bv_gateway_runtime/audio/stream_layer.hpp"
#include "common/result.hpp"

namespace bv_gateway_runtime::audio {

// An audio stream on JACK through a client of its own ("ra-zizerov-ltc"),
// with one port per channel ("out_0", "out_1"... or "in_0"...), each
// connected once started to the device port of the same place in
// `device_ports` (the device's inputs for an output stream, its outputs for
// an input). Each period of the server the data callback gets the period's
// samples, interleaved, in pieces of at most the configuration's fixed
// buffer when it has one. Every JACK call is made on the JACK lifecycle
// thread and waited for a bounded time; a stream whose server has gone
// reports it once to its error callback and asks nothing of the server again.
[[nodiscard]] common::Result<std::unique_ptr<AudioStream>> open_jack_stream(
    bool output, const std::vector<std::string>& device_ports, const StreamConfig& config, DataCallback data,
    ErrorCallback error);

}  // namespace bv_gateway_runtime::audio
