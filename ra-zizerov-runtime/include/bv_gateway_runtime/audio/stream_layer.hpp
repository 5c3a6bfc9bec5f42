#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

// The audio stream layer: devices, their configurations, and output and input
// streams with real-time callbacks. One implementation runs over PortAudio
// (portaudio_host.hpp); a fake one serves the unit tests (fake_host.hpp).
namespace bv_gateway_runtime::audio {

enum class SampleFormat : std::uint8_t { F32, I16, I32, U8 };

// "F32", "I16", "I32", "U8".
[[nodiscard]] const char* short_name(SampleFormat format) noexcept;

struct StreamConfig {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 48000;
    std::optional<std::uint32_t> fixed_buffer_frames;  // none: the device's default
    SampleFormat format = SampleFormat::F32;

    friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// A range of sample rates a device offers at one channel count and format.
struct ConfigRange {
    std::uint16_t channels = 1;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    SampleFormat format = SampleFormat::F32;
};

// The layer's handle of one device: an index into its current device list.
struct AudioDevice {
    int index = -1;
    friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

// Instants of one callback, in seconds on the stream's clock: when the
// callback runs, and when the buffer's first sample frame is heard (render)
// or was captured (capture).
struct StreamTiming {
    double callback_s = 0.0;
    double buffer_s = 0.0;
};

// Interleaved samples of the stream's format; `samples` counts every channel.
// Called on a real-time thread, one call at a time.
using DataCallback = std::function<void(void* data, std::size_t samples, const StreamTiming& timing)>;
// Stream errors, among them a device that went away; called on the thread
// that watches the stream (never a real-time one).
using ErrorCallback = std::function<void(const std::string& text)>;

class AudioStream {
public:
    virtual ~AudioStream() = default;  // stops the callbacks before it returns
    [[nodiscard]] virtual common::Status start() = 0;
    // Looks for a run-time failure since the last call; when there is one it
    // goes to the error callback and the answer is true (the stream plays no
    // more; its owner drops it). Called by the stream's owner.
    virtual bool check() = 0;
    // Whether the stream reaches its device: false while the device has gone
    // but the stream plays on (on JACK, the client it was connected to quit).
    // Each call while it is gone tries to attach the stream to it again, so a
    // device that returns is reached from the next call on. Called by the
    // stream's owner.
    [[nodiscard]] virtual bool reaches_device() { return true; }
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // Every device, in the platform's order; an error when enumeration fails.
    [[nodiscard]] virtual common::Result<std::vector<AudioDevice>> devices() = 0;
    [[nodiscard]] virtual std::optional<AudioDevice> default_device(bool output) = 0;
    [[nodiscard]] virtual std::optional<std::string> name(AudioDevice device) = 0;
    [[nodiscard]] virtual bool supports(AudioDevice device, bool output) = 0;
    [[nodiscard]] virtual common::Result<StreamConfig> default_config(AudioDevice device, bool output) = 0;
    [[nodiscard]] virtual common::Result<std::vector<ConfigRange>> config_ranges(AudioDevice device,
                                                                                 bool output) = 0;
    [[nodiscard]] virtual common::Result<std::unique_ptr<AudioStream>> open(AudioDevice device, bool output,
                                                                            const StreamConfig& config,
                                                                            DataCallback data,
                                                                            ErrorCallback error) = 0;
};

// The host the program uses: PortAudio, initialised on first use.
[[nodiscard]] std::shared_ptr<AudioHost> system_host();

}  // namespace bv_gateway_runtime::audio
