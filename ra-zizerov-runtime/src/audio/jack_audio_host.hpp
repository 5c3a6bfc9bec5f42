#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bv_gateway_runtime/audio/stream_layer.hpp"
#include "jack_server_client.hpp"

namespace bv_gateway_runtime::audio {

// The audio stream layer on a JACK server, through libjack. Its devices are
// the server's clients with audio ports, read from the server's port list at
// every call (so a device is listed as long as its client is there, whatever
// else comes and goes); a device's number stands for its name for the life
// of the host. Every device runs at the server's sample rate in 32-bit float,
// and its default configuration has up to two channels. Its streams are
// those of open_jack_stream.
class JackAudioHost final : public AudioHost {
public:
    explicit JackAudioHost(JackServerClient& server) : server_(server) {}

    common::Result<std::vector<AudioDevice>> devices() override;
    std::optional<AudioDevice> default_device(bool output) override;
    std::optional<std::string> name(AudioDevice device) override;
    bool supports(AudioDevice device, bool output) override;
    common::Result<StreamConfig> default_config(AudioDevice device, bool output) override;
    common::Result<std::vector<ConfigRange>> config_ranges(AudioDevice device, bool output) override;
    common::Result<std::unique_ptr<AudioStream>> open(AudioDevice device, bool output, const StreamConfig& config,
                                                      DataCallback data, ErrorCallback error) override;

private:
    struct Found {
        jack_devices::Device device;
        std::uint32_t sample_rate = 0;
    };
    // The device now; `fresh` reads the server again, otherwise the last
    // reading serves while it holds the device.
    common::Result<Found> find(AudioDevice device, bool fresh);
    // Reads the server and numbers every device's name (its number is kept).
    common::Result<JackServerClient::Snapshot> read_numbered();
    // The number of a name; under the lock.
    std::size_t number(const std::string& name);

    JackServerClient& server_;
    std::mutex mutex_;  // guards what follows; a leaf, held to look up or note names
    std::vector<std::string> names_;  // a device's number is its name's place
    std::optional<JackServerClient::Snapshot> last_;
};

}  // namespace bv_gateway_runtime::audio
