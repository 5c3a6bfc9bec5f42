// The audio stream layer over PortAudio. Every call but the stream callback
// takes one mutex; PortAudio is initialised once, on first use, with JACK as
// its host API when a JACK server answers and ALSA otherwise.

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <portaudio.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <mutex>

#include <fmt/format.h>

#include "bv_gateway_runtime/audio/stream_layer.hpp"
#include "common/saturating.hpp"

namespace bv_gateway_runtime::audio {
namespace {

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

class PortAudioHost;

class PortAudioStream final : public AudioStream {
public:
    PortAudioStream(PortAudioHost& host, bool output, bool on_jack, std::uint16_t channels, double sample_rate,
                    DataCallback data, ErrorCallback error)
        : host_(host),
          output_(output),
          on_jack_(on_jack),
          channels_(channels),
          sample_rate_(sample_rate),
          data_(std::move(data)),
          error_(std::move(error)) {}
    ~PortAudioStream() override;

    common::Status start() override;
    void check() override;

    static int callback(const void* input, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags, void* self) noexcept;

    PaStream* stream = nullptr;

private:
    PortAudioHost& host_;
    bool output_;
    bool on_jack_;
    std::uint16_t channels_;
    double sample_rate_;
    DataCallback data_;
    ErrorCallback error_;
    bool started_ = false;
    bool failed_ = false;
};

class PortAudioHost final : public AudioHost {
public:
    common::Result<std::vector<AudioDevice>> devices() override {
        std::lock_guard lock(mutex);
        if (auto status = ensure_initialised(); !status) return std::move(status).error();
        std::vector<AudioDevice> all;
        const PaHostApiInfo* api = Pa_GetHostApiInfo(api_);
        for (int i = 0; api != nullptr && i < api->deviceCount; ++i) {
            const PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(api_, i);
            if (index >= 0) all.push_back(AudioDevice{index});
        }
        return all;
    }

    std::optional<AudioDevice> default_device(bool output) override {
        std::lock_guard lock(mutex);
        if (!ensure_initialised()) return std::nullopt;
        const PaHostApiInfo* api = Pa_GetHostApiInfo(api_);
        if (api == nullptr) return std::nullopt;
        const PaDeviceIndex index = output ? api->defaultOutputDevice : api->defaultInputDevice;
        if (index == paNoDevice) return std::nullopt;
        return AudioDevice{index};
    }

    std::optional<std::string> name(AudioDevice device) override {
        std::lock_guard lock(mutex);
        const PaDeviceInfo* info = info_of(device);
        if (info == nullptr || info->name == nullptr) return std::nullopt;
        return std::string(info->name);
    }

    bool supports(AudioDevice device, bool output) override {
        std::lock_guard lock(mutex);
        const PaDeviceInfo* info = info_of(device);
        return info != nullptr && (output ? info->maxOutputChannels : info->maxInputChannels) > 0;
    }

    common::Result<StreamConfig> default_config(AudioDevice device, bool output) override {
        std::lock_guard lock(mutex);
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
        std::lock_guard lock(mutex);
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
        std::lock_guard lock(mutex);
        const PaDeviceInfo* info = info_of(device);
        if (info == nullptr) return common::Error("no such audio device");
        PaStreamParameters parameters{};
        parameters.device = device.index;
        parameters.channelCount = config.channels;
        parameters.sampleFormat = pa_format(config.format);
        parameters.suggestedLatency = output ? info->defaultLowOutputLatency : info->defaultLowInputLatency;
        const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
        const bool on_jack = api != nullptr && api->type == paJACK;
        auto stream = std::make_unique<PortAudioStream>(*this, output, on_jack, config.channels,
                                                        static_cast<double>(config.sample_rate),
                                                        std::move(data), std::move(error));
        const unsigned long frames =
            config.fixed_buffer_frames ? *config.fixed_buffer_frames : paFramesPerBufferUnspecified;
        const QuietStandardError quiet;
        const PaError opened =
            Pa_OpenStream(&stream->stream, output ? nullptr : &parameters, output ? &parameters : nullptr,
                          config.sample_rate, frames, paNoFlag, &PortAudioStream::callback, stream.get());
        if (opened != paNoError) {
            stream->stream = nullptr;
            return pa_error(opened);
        }
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

    std::mutex mutex;  // every PortAudio call outside the stream callbacks

private:
    common::Status ensure_initialised() {
        if (initialised_) return {};
        if (init_error_) return common::Error(*init_error_);
        jack_set_error_function(silent_jack_message);
        jack_set_info_function(silent_jack_message);
        snd_lib_error_set_handler(silent_alsa_message);
        const QuietStandardError quiet;
        const PaError code = Pa_Initialize();
        if (code != paNoError) {
            init_error_ = Pa_GetErrorText(code);
            return common::Error(*init_error_);
        }
        initialised_ = true;
        api_ = Pa_GetDefaultHostApi();
        const PaHostApiIndex jack = Pa_HostApiTypeIdToHostApiIndex(paJACK);
        const PaHostApiIndex alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
        const PaHostApiInfo* jack_info = jack >= 0 ? Pa_GetHostApiInfo(jack) : nullptr;
        if (jack_info != nullptr && jack_info->deviceCount > 0) {
            api_ = jack;
        } else if (alsa >= 0) {
            api_ = alsa;
        }
        return {};
    }

    const PaDeviceInfo* info_of(AudioDevice device) {
        if (!ensure_initialised() || device.index < 0 || device.index >= Pa_GetDeviceCount()) return nullptr;
        return Pa_GetDeviceInfo(device.index);
    }

    bool initialised_ = false;
    std::optional<std::string> init_error_;
    PaHostApiIndex api_ = 0;
};

PortAudioStream::~PortAudioStream() {
    if (stream == nullptr) return;
    std::lock_guard lock(host_.mutex);
    Pa_AbortStream(stream);
    Pa_CloseStream(stream);
}

common::Status PortAudioStream::start() {
    std::lock_guard lock(host_.mutex);
    const QuietStandardError quiet;
    const PaError code = Pa_StartStream(stream);
    if (code != paNoError) return pa_error(code);
    started_ = true;
    return {};
}

void PortAudioStream::check() {
    std::string failure;
    {
        std::lock_guard lock(host_.mutex);
        if (!started_ || failed_) return;
        const PaError active = Pa_IsStreamActive(stream);
        if (active == 1) return;
        failed_ = true;
        failure = active < 0 ? Pa_GetErrorText(active) : "the audio device stopped the stream";
        // Paused, as a stream whose device went away is.
        Pa_AbortStream(stream);
    }
    error_(failure);
}

int PortAudioStream::callback(const void* input, void* output, unsigned long frames,
                              const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags,
                              void* self) noexcept {
    auto& stream = *static_cast<PortAudioStream*>(self);
    const double now = time != nullptr ? time->currentTime : 0.0;
    const double buffer_s = static_cast<double>(frames) / stream.sample_rate_;
    StreamTiming timing;
    timing.callback_s = now;
    // Playback is estimated one buffer after the callback, capture one before.
    // On JACK an output buffer is the port's own for this cycle, whose first
    // frame stands for the cycle's start; the callback runs at that start.
    const double playback_s = stream.on_jack_ ? now : now + buffer_s;
    timing.buffer_s = stream.output_ ? playback_s : now - buffer_s;
    const std::size_t samples = static_cast<std::size_t>(frames) * stream.channels_;
    void* data = stream.output_ ? output : const_cast<void*>(input);
    if (data != nullptr) stream.data_(data, samples, timing);
    return paContinue;
}

}  // namespace

std::shared_ptr<AudioHost> system_host() {
    static const std::shared_ptr<AudioHost> host = std::make_shared<PortAudioHost>();
    return host;
}

}  // namespace bv_gateway_runtime::audio
