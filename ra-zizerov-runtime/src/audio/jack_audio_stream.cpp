#include "jack_audio_stream.hpp"

#include <jack/jack.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"
#include "jack_audio_devices.hpp"
#include "jack_call.hpp"
#include "jack_server_client.hpp"
#include "jack_stream_links.hpp"
#include "midi/jack_cancellation.hpp"
#include "midi/jack_clients.hpp"

namespace bv_gateway_runtime::audio {
namespace {

namespace jack_clients = midi::port_layer::jack_clients;
namespace lifecycle = midi::jack_lifecycle;

// The interleaved samples a process call hands over at most at once; a
// longer period goes in pieces.
constexpr std::size_t kPieceFrames = 4096;

// What the stream's JACK client, its process callback and the lifecycle
// thread's calls share. It lives until the last of them lets it go: a call
// left behind, or a process call the server runs late, never meets it freed.
struct StreamCore {
    // Fixed before the client is active, then read by the process callback.
    bool output = true;
    std::uint16_t channels = 1;
    double sample_rate = 48000.0;
    std::size_t piece_frames = kPieceFrames;
    DataCallback data;
    std::vector<jack_port_t*> ports;  // ours, one per channel
    std::vector<float*> buffers;      // the process callback's, one per channel
    std::vector<float> samples;       // the process callback's: piece_frames × channels, interleaved
    std::vector<JackStreamLinks::Link> links;

    // The client. `open`, `released` and `active` belong to the lifecycle thread.
    jack_clients::OpenClient open;
    std::shared_ptr<const jack_clients::ServerLink> link;
    bool released = false;
    bool active = false;

    // Whether the client may still be asked anything (lifecycle thread).
    [[nodiscard]] bool usable() const { return !released && !link->gone(); }

    // Stops the callbacks, takes the ports away and lets the client go, to
    // wait idle for another stream (lifecycle thread). A client whose server
    // has gone is asked nothing: it goes as it is (its process callback ran
    // its last cycle when the server ended).
    void stop_and_release();
};

void StreamCore::stop_and_release() {
    if (released) return;
    released = true;
    const bool gone = link->gone();
    if (!gone) {
        if (active) jack_deactivate(open.handle);
        for (jack_port_t* port : ports)
            jack_port_unregister(open.handle, port);
    }
    active = false;
    jack_clients::release(std::move(open), !gone);
}

int cycle(jack_nframes_t frames, StreamCore& core) {
    const double now_s = static_cast<double>(jack_get_time()) * 1e-6;
    for (std::size_t c = 0; c < core.channels; ++c)
        core.buffers[c] = static_cast<float*>(jack_port_get_buffer(core.ports[c], frames));
    // An output's buffer is its port's for this period: its first frame
    // stands for the period's start, when the callback runs. An input's
    // buffer was captured over the period before.
    for (std::size_t at = 0; at < frames;) {
        const std::size_t n = std::min<std::size_t>(frames - at, core.piece_frames);
        StreamTiming timing;
        timing.callback_s = now_s;
        if (core.output) {
            timing.buffer_s = now_s + static_cast<double>(at) / core.sample_rate;
            core.data(core.samples.data(), n * core.channels, timing);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t c = 0; c < core.channels; ++c)
                    core.buffers[c][at + i] = core.samples[i * core.channels + c];
        } else {
            timing.buffer_s = now_s - static_cast<double>(frames - at) / core.sample_rate;
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t c = 0; c < core.channels; ++c)
                    core.samples[i * core.channels + c] = core.buffers[c][at + i];
            core.data(core.samples.data(), n * core.channels, timing);
        }
        at += n;
    }
    return 0;
}

int process(jack_nframes_t frames, void* arg) {
    return midi::port_layer::jack_cancellation::held_off(
        [&] { return cycle(frames, *static_cast<StreamCore*>(arg)); });
}

// Opens the stream's client and registers its ports (lifecycle thread).
common::Status open_client(StreamCore& core) {
    auto opened = jack_clients::take_or_open(jack_devices::kStreamClientName);
    if (!opened.client) {
        if (opened.refused) return common::Error(*opened.refused);
        return common::Error(fmt::format("no JACK client could be opened (status {:#x})",
                                         static_cast<unsigned>(opened.status)));
    }
    core.link = opened.client->link;
    core.open = std::move(*opened.client);
    jack_client_t* client = core.open.handle;
    for (std::size_t c = 0; c < core.channels; ++c) {
        const std::string name = fmt::format("{}_{}", core.output ? "out" : "in", c);
        jack_port_t* port = jack_port_register(client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                               core.output ? JackPortIsOutput : JackPortIsInput, 0);
        if (port == nullptr) return common::Error(fmt::format("the JACK port {} could not be registered", name));
        core.ports.push_back(port);
        core.links[c].ours = jack_port_name(port);
    }
    if (jack_set_process_callback(client, process, &core) != 0)
        return common::Error("the JACK client refused its process callback");
    return {};
}

class JackAudioStream final : public AudioStream {
public:
    JackAudioStream(std::shared_ptr<StreamCore> core, ErrorCallback error)
        : core_(std::move(core)), error_(std::move(error)) {}

    // Stops and lets the client go, waiting no longer than for a stop.
    ~JackAudioStream() override {
        lifecycle::run([core = core_] { core->stop_and_release(); }, lifecycle::kStopWait);
    }
    JackAudioStream(const JackAudioStream&) = delete;
    JackAudioStream& operator=(const JackAudioStream&) = delete;

    common::Status start() override {
        auto started = jack_call::run<common::Status>(
            [core = core_]() -> common::Status {
                if (!core->usable()) return common::Error(JackServerClient::kNoServer);
                if (jack_activate(core->open.handle) != 0) return common::Error("the JACK client could not be activated");
                core->active = true;
                if (!JackStreamLinks(core->links).hold(core->open.handle))
                    return common::Error("the stream's ports could not be connected to the device's");
                return {};
            },
            lifecycle::kOpenWait);
        if (!started) return common::Error(JackServerClient::kNotAnswering);
        if (!*started) return std::move(*started).error();
        started_ = true;
        return {};
    }

    bool check() override {
        if (!started_ || failed_) return false;
        const auto lost = core_->link->lost();
        if (!lost) return false;
        failed_ = true;
        error_(*lost);
        return true;
    }

    bool reaches_device() override {
        if (!started_ || failed_) return true;  // a server that went is the stream's failure
        // Looked at again once the lifecycle thread is no longer held up.
        if (lifecycle::left_behind() > 0) return links_held_;
        auto held = jack_call::run<bool>(
            [core = core_] { return !core->usable() || JackStreamLinks(core->links).hold(core->open.handle); },
            lifecycle::kStopWait);
        if (held) links_held_ = *held;  // otherwise looked at again at the next call
        return links_held_;
    }

private:
    std::shared_ptr<StreamCore> core_;
    ErrorCallback error_;
    bool started_ = false;
    bool failed_ = false;
    bool links_held_ = true;
};

}  // namespace

common::Result<std::unique_ptr<AudioStream>> open_jack_stream(bool output,
                                                              const std::vector<std::string>& device_ports,
                                                              const StreamConfig& config, DataCallback data,
                                                              ErrorCallback error) {
    if (config.format != SampleFormat::F32)
        return common::Error(fmt::format("JACK carries 32-bit float samples, not {}", short_name(config.format)));
    if (config.channels == 0 || config.channels > device_ports.size())
        return common::Error(
            fmt::format("the device has {} channels in this direction, not {}", device_ports.size(), config.channels));
    auto core = std::make_shared<StreamCore>();
    core->output = output;
    core->channels = config.channels;
    core->sample_rate = static_cast<double>(config.sample_rate);
    if (config.fixed_buffer_frames && *config.fixed_buffer_frames > 0)
        core->piece_frames = std::min<std::size_t>(*config.fixed_buffer_frames, kPieceFrames);
    core->data = std::move(data);
    core->buffers.resize(config.channels);
    core->samples.resize(core->piece_frames * config.channels);
    for (std::size_t c = 0; c < config.channels; ++c)
        core->links.push_back(JackStreamLinks::Link{"", device_ports[c], output});

    auto opened = jack_call::run<common::Status>(
        [core] {
            auto status = open_client(*core);
            if (!status && core->link) core->stop_and_release();
            return status;
        },
        lifecycle::kOpenWait,
        // Nobody waits for the stream any more: it goes at once.
        [core](common::Status& status) {
            if (status) core->stop_and_release();
        });
    if (!opened) return common::Error(JackServerClient::kNotAnswering);
    if (!*opened) return std::move(*opened).error();
    return std::unique_ptr<AudioStream>(std::make_unique<JackAudioStream>(std::move(core), std::move(error)));
}

}  // namespace bv_gateway_runtime::audio
