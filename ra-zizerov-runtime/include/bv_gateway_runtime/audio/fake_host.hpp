#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bv_gateway_runtime/audio/stream_layer.hpp"

namespace bv_gateway_runtime::audio {

// An audio host with devices described by the test: no sound, no threads.
// The test drives a stream's callback itself through the FakeStream it got.
class FakeAudioHost final : public AudioHost {
public:
    struct Device {
        std::optional<std::string> name;  // none: the name cannot be read
        bool output = true;
        bool input = false;
        std::optional<StreamConfig> default_output;  // none: the configuration cannot be read
        std::optional<StreamConfig> default_input;
        std::vector<ConfigRange> output_ranges;
        std::vector<ConfigRange> input_ranges;
        std::optional<std::string> open_refusal;   // open() fails with this text
        std::optional<std::string> start_refusal;  // start() fails with this text
        // open() returns only once this is ready (a device that does not answer).
        std::optional<std::shared_future<void>> open_held;
    };

    class Stream;

    std::vector<Device> devices_list;
    std::optional<std::string> enumeration_error;
    std::optional<int> default_output_index;
    std::optional<int> default_input_index;

    common::Result<std::vector<AudioDevice>> devices() override;
    std::optional<AudioDevice> default_device(bool output) override;
    std::optional<std::string> name(AudioDevice device) override;
    bool supports(AudioDevice device, bool output) override;
    common::Result<StreamConfig> default_config(AudioDevice device, bool output) override;
    common::Result<std::vector<ConfigRange>> config_ranges(AudioDevice device, bool output) override;
    common::Result<std::unique_ptr<AudioStream>> open(AudioDevice device, bool output,
                                                      const StreamConfig& config, DataCallback data,
                                                      ErrorCallback error) override;

    // Streams opened and not yet dropped, oldest first.
    [[nodiscard]] std::vector<std::shared_ptr<Stream>> live_streams();
    // The configuration of the last stream opened.
    [[nodiscard]] std::optional<StreamConfig> last_opened() const;

private:
    const Device* find(AudioDevice device) const;

    mutable std::mutex mutex_;  // guards the two fields below
    std::vector<std::weak_ptr<Stream>> streams_;
    std::optional<StreamConfig> last_opened_;
};

// The test's side of a fake stream; it outlives the AudioStream the worker
// holds only as long as the test keeps it.
class FakeAudioHost::Stream {
public:
    Stream(StreamConfig config, bool output, DataCallback data, ErrorCallback error)
        : config(config), output(output), data_(std::move(data)), error_(std::move(error)) {}

    const StreamConfig config;
    const bool output;

    // Runs the data callback once, as the platform's audio thread would;
    // false when the stream is not playing.
    bool run(void* samples, std::size_t count, const StreamTiming& timing);
    // A run-time failure: the stream pauses and its next check reports the text.
    void fail(std::string text);
    // The device goes away (the stream plays on, unheard) or comes back.
    void set_device_there(bool there);
    [[nodiscard]] bool playing() const;
    [[nodiscard]] bool dropped() const;

private:
    friend class FakeAudioHost;
    friend class FakeStreamHandle;
    mutable std::mutex mutex_;  // guards the state below; held while the callback runs
    DataCallback data_;
    ErrorCallback error_;
    bool playing_ = false;
    bool dropped_ = false;
    bool device_there_ = true;
    std::optional<std::string> failure_;
};

}  // namespace bv_gateway_runtime::audio
