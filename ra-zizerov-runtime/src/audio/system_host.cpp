// The host the program uses. A JACK server, when one answers, is the
// machine's audio system: once one has answered in the process (or the MIDI
// layer runs on JACK), audio goes through the JACK audio host for good, also
// while its server is away, so that PortAudio never starts a JACK client of
// its own: libjack's process-wide state forbids clients this process does not
// open and close on its JACK lifecycle thread. Before that, PortAudio serves
// ALSA's devices.
#include <memory>
#include <mutex>
#include <type_traits>

#include "bv_gateway_runtime/audio/stream_layer.hpp"
#include "bv_gateway_runtime/midi/port_layer.hpp"
#include "jack_audio_host.hpp"
#include "jack_server_client.hpp"
#include "portaudio_host.hpp"

namespace bv_gateway_runtime::audio {
namespace {

// A device's number tells its host: even for JACK's, odd for PortAudio's.
AudioDevice jack_device(AudioDevice device) {
    return AudioDevice{device.index * 2};
}
AudioDevice alsa_device(AudioDevice device) {
    return AudioDevice{device.index * 2 + 1};
}
bool is_jack(AudioDevice device) {
    return device.index % 2 == 0;
}
AudioDevice own(AudioDevice device) {
    return AudioDevice{device.index / 2};
}

class PlatformHost final : public AudioHost {
public:
    common::Result<std::vector<AudioDevice>> devices() override {
        return either([](AudioHost& host, bool jack) -> common::Result<std::vector<AudioDevice>> {
            auto listed = host.devices();
            if (!listed) return listed;
            for (AudioDevice& device : *listed)
                device = jack ? jack_device(device) : alsa_device(device);
            return listed;
        });
    }

    std::optional<AudioDevice> default_device(bool output) override {
        return either([output](AudioHost& host, bool jack) -> std::optional<AudioDevice> {
            auto device = host.default_device(output);
            if (!device) return device;
            return jack ? jack_device(*device) : alsa_device(*device);
        });
    }

    std::optional<std::string> name(AudioDevice device) override {
        if (device.index < 0) return std::nullopt;
        return host_of(device).name(own(device));
    }
    bool supports(AudioDevice device, bool output) override {
        return device.index >= 0 && host_of(device).supports(own(device), output);
    }
    common::Result<StreamConfig> default_config(AudioDevice device, bool output) override {
        if (device.index < 0) return common::Error("no such audio device");
        return host_of(device).default_config(own(device), output);
    }
    common::Result<std::vector<ConfigRange>> config_ranges(AudioDevice device, bool output) override {
        if (device.index < 0) return common::Error("no such audio device");
        return host_of(device).config_ranges(own(device), output);
    }
    common::Result<std::unique_ptr<AudioStream>> open(AudioDevice device, bool output, const StreamConfig& config,
                                                      DataCallback data, ErrorCallback error) override {
        if (device.index < 0) return common::Error("no such audio device");
        return host_of(device).open(own(device), output, config, std::move(data), std::move(error));
    }

private:
    // Asks the host in use; PortAudio's answer stands unless its start found
    // a JACK server, which then answers.
    template <class Ask>
    std::invoke_result_t<Ask, AudioHost&, bool> either(Ask ask) {
        if (!on_jack()) {
            auto answer = ask(alsa(), false);
            if (!alsa().found_jack_server()) return answer;
            server_.note_answered();
        }
        return ask(jack_, true);
    }

    [[nodiscard]] bool on_jack() { return server_.answered_once() || midi::port_layer::system_is_jack(); }

    AudioHost& host_of(AudioDevice device) { return is_jack(device) ? static_cast<AudioHost&>(jack_) : alsa(); }

    PortAudioHost& alsa() {
        std::call_once(alsa_made_, [this] { alsa_ = make_portaudio_host(); });
        return *alsa_;
    }

    JackServerClient& server_ = JackServerClient::instance();
    JackAudioHost jack_{server_};
    std::once_flag alsa_made_;
    std::shared_ptr<PortAudioHost> alsa_;
};

}  // namespace

// Never destroyed: a stream worker left behind, or a call left behind, may
// still use the host when the process ends.
std::shared_ptr<AudioHost> system_host() {
    static const auto* host = new std::shared_ptr<AudioHost>(std::make_shared<PlatformHost>());
    return *host;
}

}  // namespace bv_gateway_runtime::audio
