#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bv_gateway_runtime/audio/stream_layer.hpp"
#include "common/result.hpp"

namespace bv_gateway_runtime::audio {

// The default device of the direction for an empty query ("no default audio
// device" when there is none); otherwise the first device in platform order
// that supports the direction and whose readable name contains the query
// (case-sensitive): "no audio device matching '{}'".
[[nodiscard]] common::Result<AudioDevice> find_device(AudioHost& host, std::string_view query, bool output);
[[nodiscard]] common::Result<AudioDevice> find_device(std::string_view query, bool output);

// The names of the devices that support output (input), in platform order;
// empty when enumeration fails.
[[nodiscard]] std::vector<std::string> list_audio_outputs(AudioHost& host);
[[nodiscard]] std::vector<std::string> list_audio_inputs(AudioHost& host);
[[nodiscard]] std::vector<std::string> list_audio_outputs();
[[nodiscard]] std::vector<std::string> list_audio_inputs();

// The default configuration at 48000 Hz when the device offers that rate at
// the same channel count and format; otherwise unchanged.
[[nodiscard]] StreamConfig prefer_48k(AudioHost& host, AudioDevice device, bool output,
                                      const StreamConfig& default_config);

}  // namespace bv_gateway_runtime::audio
