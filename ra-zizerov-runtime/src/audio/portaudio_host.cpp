// The audio stream layer over PortAudio's ALSA host. Every call but the
// stream callback takes one lock. PortAudio enumerates its devices once per
// start; a device list or search starts it afresh at most every few seconds
// while no stream is open. Its start tries its JACK layer too, which opens a
// JACK client, so it runs on the process's JACK lifecycle thread, waited for
// as long as a JACK client's open; a start left behind keeps PortAudio to
// itself until it returns, and every call fails at once meanwhile. A start
// whose JACK layer found a server ends PortAudio at once: audio then goes
// through the JACK audio host, and PortAudio is not started again.
//
// Stopping a stream runs on a thread of its own, waited for a bounded time: a
// call that does not return is left behind, and calls that need the lock it
// holds fail at once meanwhile.

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"
#include "common/log.hpp"
#include "common/saturating.hpp"
#include "jack_server_client.hpp"
#include "midi/jack_clients.hpp"
#include "portaudio_host.hpp"

namespace bv_gateway_runtime::audio {
namespace {

constexpr const char* kTarget = "bv_gateway_runtime::audio";
// How long a caller waits for the lock, and for a stream to stop.
constexpr auto kLockWait = std::chrono::seconds(2);
constexpr auto kStopWait = std::chrono::milliseconds(500);
constexpr const char* kStuck = "the audio system is stuck stopping a stream whose device stopped answering";
constexpr const char* kJackStuck = JackServerClient::kNotAnswering;
constexpr const char* kJackServer = "a JACK server answers: audio goes through JACK";
// How often, at most, PortAudio is started afresh for a device list.
constexpr auto kRescanPeriod = std::chrono::seconds(5);

// Standard rates probed for the configuration ranges.
constexpr std::uint32_t kProbedRates[] = {22050, 32000, 44100, 48000, 88200, 96000, 192000};

void silent_jack_message(const char*) {}
void silent_alsa_message(const char*, int, const char*, int, const char*, ...) {}

// Native libraries write diagnostics to standard error while they start up
// and open devices; this keeps them off it for the duration of one call.
class QuietStandardError {
public:
    QuietStandardError() : saved_(::dup(STDERR_FILENO)) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
        if (null >= 0) ::close(null);
    }
    ~QuietStandardError() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    int saved_;
};

common::Error pa_error(PaError code) {
    return common::Error(Pa_GetErrorText(code));
}

PaSampleFormat pa_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32:
            return paFloat32;
        case SampleFormat::I16:
            return paInt16;
        case SampleFormat::I32:
            return paInt32;
        case SampleFormat::U8:
            break;
    }
    return paUInt8;
}

class AlsaHost;

// What the stream callback uses; kept alive by whoever may still stop the
// stream, so that a call left behind never meets a freed callback.
struct CallbackState {
    bool output;
    std::uint16_t channels;
    double sample_rate;
    DataCallback data;
};

class PortAudioStream final : public AudioStream {
public:
    PortAudioStream(std::shared_ptr<AlsaHost> host, bool output, std::uint16_t channels, double sample_rate,
                    DataCallback data, ErrorCallback error)
        : host_(std::move(host)),
          callback_(std::make_shared<CallbackState>(CallbackState{output, channels, sample_rate, std::move(data)})),
          error_(std::move(error)) {}
    ~PortAudioStream() override;

    common::Status start() override;
    bool check() override;

    static int callback(const void* input, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags, void* state) noexcept;

    [[nodiscard]] CallbackState* callback_state() const { return callback_.get(); }

    PaStream* stream = nullptr;

private:
    // Stops and closes the stream, waiting a bounded time.
    void close();

    std::shared_ptr<AlsaHost> host_;
    std::shared_ptr<CallbackState> callback_;
    ErrorCallback error_;
    bool started_ = false;
    bool failed_ = false;
};

// A start of PortAudio on the JACK lifecycle thread and what it found; the
// call owns it, and the host takes it up once the call returned.
struct Start {
    PaError code = paNoError;
    PaHostApiIndex api = 0;
    bool found_jack = false;  // its JACK layer came up: PortAudio was ended again
    std::atomic<bool> returned{false};
};

// Ends PortAudio's run when `running`, then starts it, on the JACK lifecycle thread.
void start_portaudio(Start& start, bool running) {
    const QuietStandardError quiet;
    if (running) Pa_Terminate();
    jack_set_error_function(silent_jack_message);
    jack_set_info_function(silent_jack_message);
    snd_lib_error_set_handler(silent_alsa_message);
    // PortAudio's JACK layer opens a client as it starts.
    midi::port_layer::jack_clients::clear_half_made_metadata();
    start.code = Pa_Initialize();
    if (start.code != paNoError) return;
    if (Pa_HostApiTypeIdToHostApiIndex(paJACK) >= 0) {
        // A server came up since the JACK audio host looked: PortAudio's
        // client on it goes at once, while the server is surely there.
        Pa_Terminate();
        start.found_jack = true;
        return;
    }
    const PaHostApiIndex alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
    start.api = alsa >= 0 ? alsa : Pa_GetDefaultHostApi();
}

class AlsaHost final : public PortAudioHost, public std::enable_shared_from_this<AlsaHost> {
public:
    using Lock = std::unique_lock<std::mutex>;

    [[nodiscard]] bool found_jack_server() const override { return found_jack_.load(std::memory_order_acquire); }

    common::Result<std::vector<AudioDevice>> devices() override {
        auto lock = take_lock();
        if (!lock) return std::move(lock).error();
        if (auto status = refresh(); !status) return std::move(status).error();
        std::vector<AudioDevice> all;
        const PaHostApiInfo* api = Pa_GetHostApiInfo(api_);
        for (int i = 0; api != nullptr && i < api->deviceCount; ++i) {
            const PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(api_, i);
            if (index >= 0) all.push_back(AudioDevice{index});
        }
        return all;
    }

    std::optional<AudioDevice> default_device(bool output) override {
        auto lock = take_lock();
        if (!lock || !refresh()) return std::nullopt;
        const PaHostApiInfo* api = Pa_GetHostApiInfo(api_);
        if (api == nullptr) return std::nullopt;
        const PaDeviceIndex index = output ? api->defaultOutputDevice : api->defaultInputDevice;
        if (index == paNoDevice) return std::nullopt;
        return AudioDevice{index};
    }

    std::optional<std::string> name(AudioDevice device) override {
        auto lock = take_lock();
        if (!lock) return std::nullopt;
        const PaDeviceInfo* info = info_of(device);
        if (info == nullptr || info->name == nullptr) return std::nullopt;
        return std::string(info->name);
    }

    bool supports(AudioDevice device, bool output) override {
        auto lock = take_lock();
        if (!lock) return false;
        const PaDeviceInfo* info = info_of(device);
        return info != nullptr && (output ? info->maxOutputChannels : info->maxInputChannels) > 0;
    }

    common::Result<StreamConfig> default_config(AudioDevice device, bool output) override {
        auto lock = take_lock();
        if (!lock) return std::move(lock).error();
        const PaDeviceInfo* info = info_of(device);
        if (info == nullptr) return common::Error("no such audio device");
        const int channels = output ? info->maxOutputChannels : info->maxInputChannels;
        if (channels <= 0) return common::Error("the device has no channels in this direction");
        StreamConfig config;
        config.channels = static_cast<std::uint16_t>(std::min(channels, 2));
        config.sample_rate = common::saturating_cast<std::uint32_t>(std::round(info->defaultSampleRate));
        config.format = SampleFormat::F32;
        return config;
    }

    common::Result<std::vector<ConfigRange>> config_ranges(AudioDevice device, bool output) override {
        auto lock = take_lock();
        if (!lock) return std::move(lock).error();
        const PaDeviceInfo* info = info_of(device);
        if (info == nullptr) return common::Error("no such audio device");
        const int max_channels = output ? info->maxOutputChannels : info->maxInputChannels;
        std::vector<ConfigRange> ranges;
        const QuietStandardError quiet;
        for (int channels = 1; channels <= std::min(max_channels, 2); ++channels) {
            for (const SampleFormat format : {SampleFormat::F32, SampleFormat::I16}) {
                PaStreamParameters parameters{};
                parameters.device = device.index;
                parameters.channelCount = channels;
                parameters.sampleFormat = pa_format(format);
                parameters.suggestedLatency =
                    output ? info->defaultLowOutputLatency : info->defaultLowInputLatency;
                for (const std::uint32_t rate : kProbedRates) {
                    const PaError supported = Pa_IsFormatSupported(output ? nullptr : &parameters,
                                                                   output ? &parameters : nullptr, rate);
                    if (supported == paFormatIsSupported) {
                        ranges.push_back({static_cast<std::uint16_t>(channels), rate, rate, format});
                    }
                }
            }
        }
        return ranges;
    }

    common::Result<std::unique_ptr<AudioStream>> open(AudioDevice device, bool output,
                                                      const StreamConfig& config, DataCallback data,
                                                      ErrorCallback error) override {
        auto lock = take_lock();
        if (!lock) return std::move(lock).error();
        const PaDeviceInfo* info = info_of(device);
        if (info == nullptr) return common::Error("no such audio device");
        PaStreamParameters parameters{};
        parameters.device = device.index;
        parameters.channelCount = config.channels;
        parameters.sampleFormat = pa_format(config.format);
        parameters.suggestedLatency = output ? info->defaultLowOutputLatency : info->defaultLowInputLatency;
        auto stream = std::make_unique<PortAudioStream>(shared_from_this(), output, config.channels,
                                                        static_cast<double>(config.sample_rate),
                                                        std::move(data), std::move(error));
        const unsigned long frames =
            config.fixed_buffer_frames ? *config.fixed_buffer_frames : paFramesPerBufferUnspecified;
        const QuietStandardError quiet;
        const PaError opened = Pa_OpenStream(&stream->stream, output ? nullptr : &parameters,
                                             output ? &parameters : nullptr, config.sample_rate, frames,
                                             paNoFlag, &PortAudioStream::callback, stream->callback_state());
        if (opened != paNoError) {
            stream->stream = nullptr;
            return pa_error(opened);
        }
        ++open_streams_;
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

    // The lock of every PortAudio call outside the stream callbacks; an
    // error at once while a call left behind may hold it, or while a start
    // of PortAudio left behind on the JACK lifecycle thread has not returned.
    // Polled, not a timed lock: the waiter must notice a call left behind
    // meanwhile, and ThreadSanitizer does not see a timed mutex's clock lock.
    // The wait is cut once the process is ending, as the JACK waits are.
    common::Result<Lock> take_lock() {
        constexpr auto kPoll = std::chrono::milliseconds(5);
        const auto asked = std::chrono::steady_clock::now();
        Lock lock(mutex_, std::defer_lock);
        while (left_behind_.load(std::memory_order_acquire) == 0) {
            if (lock.try_lock()) {
                if (!take_up_start()) return common::Error(kJackStuck);
                return lock;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= midi::jack_lifecycle::deadline(asked, kLockWait)) break;
            std::this_thread::sleep_for(kPoll);
        }
        if (waiting_for_jack_.load(std::memory_order_acquire)) return common::Error(kJackStuck);
        return common::Error(kStuck);
    }

    // Runs `call` under the lock on a thread of its own and waits at most
    // `limit` for it; a call still running then is left behind (and the lock
    // with it until it returns). A call presumed stuck (stopping a stream
    // whose device went away) counts as left behind from its start, so that
    // nobody waits for the lock meanwhile; so does one that would wait for
    // the lock behind a call left behind. The wait is cut once the process
    // is ending. False when it was left behind.
    bool call_bounded(std::function<void()> call, std::chrono::milliseconds limit, bool presumed_stuck) {
        constexpr auto kPoll = std::chrono::milliseconds(5);
        const auto asked = std::chrono::steady_clock::now();
        const bool behind_another = left_behind_.load(std::memory_order_acquire) > 0;
        presumed_stuck = presumed_stuck || behind_another;
        // 0 running, 1 returned, 2 left behind
        auto state = std::make_shared<std::atomic<int>>(presumed_stuck ? 2 : 0);
        if (presumed_stuck) left_behind_.fetch_add(1, std::memory_order_acq_rel);
        auto returned = std::make_shared<std::promise<void>>();
        auto waited = returned->get_future();
        try {
            std::thread([self = shared_from_this(), call = std::move(call), state, returned] {
                {
                    const Lock lock(self->mutex_);
                    call();
                }
                if (state->exchange(1) == 2) self->left_behind_.fetch_sub(1, std::memory_order_acq_rel);
                returned->set_value();
            }).detach();
        } catch (const std::system_error&) {
            if (presumed_stuck) left_behind_.fetch_sub(1, std::memory_order_acq_rel);
            const Lock lock(mutex_);
            call();
            return true;
        }
        if (behind_another) return false;
        while (waited.wait_for(kPoll) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() >= midi::jack_lifecycle::deadline(asked, limit))
                return !presumed_stuck && !leave_behind(*state);
        }
        return true;
    }

    // Leaves a running call behind; false when it returned meanwhile.
    bool leave_behind(std::atomic<int>& state) {
        left_behind_.fetch_add(1, std::memory_order_acq_rel);
        int running = 0;
        if (state.compare_exchange_strong(running, 2)) return true;
        left_behind_.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }

    // A stream was closed (under the lock).
    void stream_closed() { --open_streams_; }

private:
    // Starts PortAudio afresh when no stream is open and it has not been
    // started for a while, so that the list is the platform's current one.
    // Called with the lock held.
    common::Status refresh() {
        if (found_jack_server()) return common::Error(kJackServer);
        if (initialised_ && (open_streams_ > 0 || std::chrono::steady_clock::now() - initialised_at_ < kRescanPeriod))
            return {};
        // While a JACK call is left behind, the list PortAudio has stays.
        if (initialised_ && midi::jack_lifecycle::left_behind() > 0) return {};
        return start(initialised_);
    }

    common::Status ensure_initialised() {
        if (found_jack_server()) return common::Error(kJackServer);
        if (initialised_) return {};
        return start(false);
    }

    // Starts PortAudio (ending its run first when `running`) on the JACK
    // lifecycle thread, waiting as long as for a JACK client to open. A
    // start left behind keeps PortAudio to itself until it returns: the
    // host is not initialised meanwhile and every caller gets an error at
    // once. Called with the lock held.
    common::Status start(bool running) {
        if (midi::jack_lifecycle::left_behind() > 0) return common::Error(kJackStuck);
        auto started = std::make_shared<Start>();
        initialised_ = false;
        waiting_for_jack_.store(true, std::memory_order_release);
        const bool returned = midi::jack_lifecycle::run(
            [started, running] {
                start_portaudio(*started, running);
                started->returned.store(true, std::memory_order_release);
            },
            midi::jack_lifecycle::kOpenWait);
        waiting_for_jack_.store(false, std::memory_order_release);
        if (!returned) {
            start_behind_ = std::move(started);
            return common::Error(kJackStuck);
        }
        return take_up(*started);
    }

    // False while a start left behind has not returned; one that has is
    // taken up (under the lock).
    bool take_up_start() {
        if (!start_behind_) return true;
        if (!start_behind_->returned.load(std::memory_order_acquire)) return false;
        const std::shared_ptr<Start> started = std::move(start_behind_);
        (void)take_up(*started);
        return true;
    }

    common::Status take_up(const Start& started) {
        if (started.found_jack) {
            found_jack_.store(true, std::memory_order_release);
            return common::Error(kJackServer);
        }
        if (started.code != paNoError) return common::Error(Pa_GetErrorText(started.code));
        initialised_ = true;
        initialised_at_ = std::chrono::steady_clock::now();
        api_ = started.api;
        return {};
    }

    const PaDeviceInfo* info_of(AudioDevice device) {
        if (!ensure_initialised() || device.index < 0 || device.index >= Pa_GetDeviceCount()) return nullptr;
        return Pa_GetDeviceInfo(device.index);
    }

    std::mutex mutex_;
    std::atomic<int> left_behind_{0};            // calls that did not return in time and still run
    std::atomic<bool> waiting_for_jack_{false};  // the lock's holder waits for the JACK lifecycle thread
    std::atomic<bool> found_jack_{false};        // a start found a JACK server: PortAudio is not used again
    std::shared_ptr<Start> start_behind_;        // a start left behind, until taken up
    bool initialised_ = false;
    std::chrono::steady_clock::time_point initialised_at_;
    int open_streams_ = 0;
    PaHostApiIndex api_ = 0;
};

PortAudioStream::~PortAudioStream() {
    close();
}

void PortAudioStream::close() {
    if (stream == nullptr) return;
    PaStream* handle = std::exchange(stream, nullptr);
    const bool returned = host_->call_bounded(
        [handle, keep = callback_, host = host_.get()] {
            Pa_AbortStream(handle);
            Pa_CloseStream(handle);
            host->stream_closed();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kStopWait), failed_);
    if (!returned) {
        common::log::warn(kTarget,
                          "audio: the stream did not stop in time — left behind; audio devices are "
                          "unavailable until it does");
    }
}

common::Status PortAudioStream::start() {
    auto lock = host_->take_lock();
    if (!lock) return std::move(lock).error();
    const QuietStandardError quiet;
    const PaError code = Pa_StartStream(stream);
    if (code != paNoError) return pa_error(code);
    started_ = true;
    return {};
}

bool PortAudioStream::check() {
    if (!started_ || failed_ || stream == nullptr) return false;
    std::string failure;
    {
        auto lock = host_->take_lock();
        if (!lock) return false;  // looked at again at the next wake
        const PaError active = Pa_IsStreamActive(stream);
        if (active == 1) return false;
        failed_ = true;
        failure = active < 0 ? Pa_GetErrorText(active) : "the audio device stopped the stream";
    }
    error_(failure);
    return true;
}

int PortAudioStream::callback(const void* input, void* output, unsigned long frames,
                              const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags,
                              void* state) noexcept {
    auto& stream = *static_cast<CallbackState*>(state);
    const double now = time != nullptr ? time->currentTime : 0.0;
    const double buffer_s = static_cast<double>(frames) / stream.sample_rate;
    StreamTiming timing;
    timing.callback_s = now;
    // Playback is estimated one buffer after the callback, capture one before.
    timing.buffer_s = stream.output ? now + buffer_s : now - buffer_s;
    const std::size_t samples = static_cast<std::size_t>(frames) * stream.channels;
    void* data = stream.output ? output : const_cast<void*>(input);
    if (data != nullptr) stream.data(data, samples, timing);
    return paContinue;
}

}  // namespace

std::shared_ptr<PortAudioHost> make_portaudio_host() {
    return std::make_shared<AlsaHost>();
}

}  // namespace bv_gateway_runtime::audio
