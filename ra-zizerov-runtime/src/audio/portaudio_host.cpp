// The audio stream layer over PortAudio. Every call but the stream callback
// takes one lock. PortAudio enumerates its devices once per initialisation,
// with JACK as its host API when a JACK server answers and ALSA otherwise.
// A device list or search starts it afresh, while no stream is open, only
// when its device list may have changed: on JACK when the server has
// reported a client or port coming or going, elsewhere at most every few
// seconds. Its start and end open and close a JACK client, so they run on
// the process's JACK lifecycle thread, waited for as long as a JACK client's
// open; a start left behind keeps PortAudio to itself until it returns, and
// every call fails at once meanwhile.
//
// PortAudio's JACK host waits up to ten minutes to stop a stream whose server
// died, and stops the whole process when it is shut down after its server
// died. So stopping a stream runs on a thread of its own, waited for a bounded
// time (a call that does not return is left behind, and calls that need the
// lock it holds fail at once meanwhile), and once the JACK server PortAudio
// uses has gone, PortAudio is never shut down or used again in this process.

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <pa_jack.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "bv_gateway_runtime/audio/stream_layer.hpp"
#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"
#include "common/log.hpp"
#include "common/saturating.hpp"
#include "jack_stream_links.hpp"

namespace bv_gateway_runtime::audio {
namespace {

constexpr const char* kTarget = "bv_gateway_runtime::audio";
// How long a caller waits for the lock, and for a stream to stop.
constexpr auto kLockWait = std::chrono::seconds(2);
constexpr auto kStopWait = std::chrono::milliseconds(500);
constexpr const char* kStuck = "the audio system is stuck stopping a stream whose device stopped answering";
constexpr const char* kJackStuck = "the JACK server is not answering";
// How often, at most, PortAudio is started afresh for a device list when no
// JACK server reports its changes.
constexpr auto kRescanPeriod = std::chrono::seconds(5);
constexpr const char* kServerGone =
    "the JACK server the audio system used has gone; restart the bridge to use audio devices again";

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

// What the stream callback uses; kept alive by whoever may still stop the
// stream, so that a call left behind never meets a freed callback.
struct CallbackState {
    bool output;
    bool on_jack;
    std::uint16_t channels;
    double sample_rate;
    DataCallback data;
};

class PortAudioStream final : public AudioStream {
public:
    PortAudioStream(std::shared_ptr<PortAudioHost> host, bool output, bool on_jack, std::uint16_t channels,
                    double sample_rate, DataCallback data, ErrorCallback error)
        : host_(std::move(host)),
          callback_(std::make_shared<CallbackState>(
              CallbackState{output, on_jack, channels, sample_rate, std::move(data)})),
          error_(std::move(error)) {}
    ~PortAudioStream() override;

    common::Status start() override;
    bool check() override;

    bool reaches_device() override;

    static int callback(const void* input, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags, void* state) noexcept;

    [[nodiscard]] CallbackState* callback_state() const { return callback_.get(); }

    PaStream* stream = nullptr;
    // On JACK: the ports PortAudio registered for this stream.
    std::vector<std::string> jack_ports;

private:
    // Stops and closes the stream, waiting a bounded time.
    void close();

    std::shared_ptr<PortAudioHost> host_;
    std::shared_ptr<CallbackState> callback_;
    ErrorCallback error_;
    bool started_ = false;
    bool failed_ = false;
    // On JACK, the connections the stream started with, and what was last
    // seen of them: the watch's notice count then and whether they held.
    std::optional<JackStreamLinks> links_;
    std::uint64_t links_seen_ = 0;
    bool links_held_ = true;
};

// The JACK server PortAudio's JACK host is connected to, watched through a
// client of our own on the same server: both learn of its end together, and
// the client hears of every client, port or connection that comes or goes.
// It also reaches other clients' ports to connect them.
class JackServerWatch {
public:
    static constexpr const char* kWatchName = "ra-zizerov-audio";

    // Opens the client; on the JACK lifecycle thread.
    JackServerWatch() {
        jack_status_t status{};
        client_ = jack_client_open(kWatchName, JackNoStartServer, &status);
        if (client_ == nullptr) return;
        notices_->client.store(client_, std::memory_order_release);
        jack_on_info_shutdown(client_, on_shutdown, notices_.get());
        know_audio_ports();
        // JACK tells only active clients.
        noticing_ = jack_set_client_registration_callback(client_, on_client, notices_.get()) == 0 &&
                    jack_set_port_registration_callback(client_, on_port, notices_.get()) == 0 &&
                    jack_set_port_connect_callback(client_, on_connection, notices_.get()) == 0 &&
                    jack_activate(client_) == 0;
    }
    // Closed elsewhere than on the lifecycle thread: the close is handed to it.
    ~JackServerWatch() {
        if (client_ == nullptr) return;
        midi::jack_lifecycle::run([client = client_, notices = notices_] { close_client(client, *notices); },
                                  midi::jack_lifecycle::kStopWait);
    }
    // Closes the client; on the JACK lifecycle thread. False when the server
    // has gone: before the close, while it waited, or as it failed.
    bool close() {
        if (client_ == nullptr) return true;
        const bool closed = close_client(std::exchange(client_, nullptr), *notices_);
        return closed && !server_gone();
    }
    JackServerWatch(const JackServerWatch&) = delete;
    JackServerWatch& operator=(const JackServerWatch&) = delete;

    // Whether the server has gone (or could not be watched at all).
    [[nodiscard]] bool gone() const {
        return client_ == nullptr || notices_->gone.load(std::memory_order_acquire);
    }
    // Whether an audio port came or went since the watch began.
    [[nodiscard]] bool setup_changed() const { return notices_->changes.load(std::memory_order_acquire) > 0; }

    // The client, while the server is there.
    [[nodiscard]] jack_client_t* client() const { return gone() ? nullptr : client_; }
    // Every notice of a client, port or connection so far; none when JACK
    // does not send them to this client.
    [[nodiscard]] std::optional<std::uint64_t> notices() const {
        if (!noticing_) return std::nullopt;
        return notices_->all.load(std::memory_order_acquire);
    }

private:
    // Written on JACK's threads; kept by a close left behind.
    struct Notices {
        std::atomic<jack_client_t*> client{nullptr};
        std::atomic<bool> gone{false};
        std::atomic<std::uint64_t> changes{0};  // of audio ports
        std::atomic<std::uint64_t> all{0};      // and connections
        // The audio ports there now; on JACK's notice thread once the client is active.
        std::set<const jack_port_t*> audio_ports;
    };
    // Whether JACK told the client its server ended.
    [[nodiscard]] bool server_gone() const { return notices_->gone.load(std::memory_order_acquire); }

    // A client whose server died is left as it is, as PortAudio's is. False
    // when the server had gone or the close failed.
    static bool close_client(jack_client_t* client, const Notices& notices) {
        if (client == nullptr) return true;
        if (notices.gone.load(std::memory_order_acquire)) return false;
        return jack_client_close(client) == 0;
    }
    static void on_shutdown(jack_status_t, const char*, void* notices) noexcept {
        static_cast<Notices*>(notices)->gone.store(true, std::memory_order_release);
    }
    // A client alone brings no audio device: its audio ports, which the
    // server reports as they come and as they go with it, do.
    static void on_client(const char*, int, void* notices) noexcept {
        static_cast<Notices*>(notices)->all.fetch_add(1, std::memory_order_acq_rel);
    }
    // The audio ports there before the watch hears of any (the client not
    // yet active).
    void know_audio_ports() {
        const char** names = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
        for (const char** name = names; name != nullptr && *name != nullptr; ++name)
            if (const jack_port_t* port = jack_port_by_name(client_, *name))
                notices_->audio_ports.insert(port);
        jack_free(static_cast<void*>(names));
    }
    // An audio port that came or one of those known that went. A port is
    // read as it is when the notice is handled: one already gone again
    // reads as audio (JACK clears its type), so a port counts only while
    // its name still leads to it, and one going counts only when known.
    static void on_port(jack_port_id_t id, int registered, void* arg) noexcept {
        auto* notices = static_cast<Notices*>(arg);
        notices->all.fetch_add(1, std::memory_order_acq_rel);
        jack_client_t* client = notices->client.load(std::memory_order_acquire);
        const jack_port_t* port = jack_port_by_id(client, id);
        bool change = port == nullptr;
        try {
            if (port != nullptr && registered == 0) {
                change = notices->audio_ports.erase(port) > 0;
            } else if (port != nullptr) {
                const char* name = jack_port_name(port);
                const bool there = name != nullptr && jack_port_by_name(client, name) == port;
                const char* type = there ? jack_port_type(port) : nullptr;
                change = type != nullptr && std::string_view(type) == JACK_DEFAULT_AUDIO_TYPE;
                if (change) notices->audio_ports.insert(port);
            }
        } catch (const std::bad_alloc&) {
            change = true;
        }
        if (change) notices->changes.fetch_add(1, std::memory_order_acq_rel);
    }
    static void on_connection(jack_port_id_t, jack_port_id_t, int, void* notices) noexcept {
        static_cast<Notices*>(notices)->all.fetch_add(1, std::memory_order_acq_rel);
    }

    std::shared_ptr<Notices> notices_ = std::make_shared<Notices>();
    jack_client_t* client_ = nullptr;
    bool noticing_ = false;
};

// A start of PortAudio on the JACK lifecycle thread and what it found; the
// call owns it, and the host takes it up once the call returned.
struct Start {
    PaError code = paNoError;
    PaHostApiIndex api = 0;
    std::unique_ptr<JackServerWatch> watch;  // when PortAudio runs on JACK
    // The server PortAudio ran on had gone by its end: it was neither ended nor started.
    bool server_gone = false;
    std::atomic<bool> returned{false};

    Start() = default;
    Start(const Start&) = delete;
    Start& operator=(const Start&) = delete;
    // A watch nobody took up goes with the call's last owner: the call
    // itself, on the lifecycle thread, so it is closed right here.
    ~Start() {
        if (watch) watch->close();
    }
};

// Ends PortAudio's run when `running` (after closing the watch of its
// server), then starts it, on the JACK lifecycle thread. A server that died
// meanwhile (the close may wait on a server that stopped and then died)
// leaves PortAudio as it is: ending it then would end the process.
void start_portaudio(Start& start, const std::shared_ptr<JackServerWatch>& old_watch, bool running) {
    if (old_watch && !old_watch->close()) {
        start.server_gone = true;
        return;
    }
    const QuietStandardError quiet;
    if (running) Pa_Terminate();
    jack_set_error_function(silent_jack_message);
    jack_set_info_function(silent_jack_message);
    snd_lib_error_set_handler(silent_alsa_message);
    start.code = Pa_Initialize();
    if (start.code != paNoError) return;
    start.api = Pa_GetDefaultHostApi();
    const PaHostApiIndex jack = Pa_HostApiTypeIdToHostApiIndex(paJACK);
    const PaHostApiIndex alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
    const PaHostApiInfo* jack_info = jack >= 0 ? Pa_GetHostApiInfo(jack) : nullptr;
    if (jack_info != nullptr && jack_info->deviceCount > 0) {
        start.api = jack;
        start.watch = std::make_unique<JackServerWatch>();
    } else if (alsa >= 0) {
        start.api = alsa;
    }
}

class PortAudioHost final : public AudioHost, public std::enable_shared_from_this<PortAudioHost> {
public:
    using Lock = std::unique_lock<std::mutex>;

    common::Result<std::vector<AudioDevice>> devices() override {
        auto lock = take_lock();
        if (!lock) return std::move(lock).error();
        if (auto status = refresh(); !status) return std::move(status).error();
        std::vector<AudioDevice> all;
        const PaHostApiInfo* api = Pa_GetHostApiInfo(api_);
        for (int i = 0; api != nullptr && i < api->deviceCount; ++i) {
            const PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(api_, i);
            if (index >= 0 && still_there(index)) all.push_back(AudioDevice{index});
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
        const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
        const bool on_jack = api != nullptr && api->type == paJACK;
        const WaitingForJack waiting(*this, on_jack);
        auto stream = std::make_unique<PortAudioStream>(shared_from_this(), output, on_jack, config.channels,
                                                        static_cast<double>(config.sample_rate),
                                                        std::move(data), std::move(error));
        const unsigned long frames =
            config.fixed_buffer_frames ? *config.fixed_buffer_frames : paFramesPerBufferUnspecified;
        const std::vector<std::string> ports_before =
            on_jack ? portaudio_jack_ports() : std::vector<std::string>{};
        const QuietStandardError quiet;
        const PaError opened = Pa_OpenStream(&stream->stream, output ? nullptr : &parameters,
                                             output ? &parameters : nullptr, config.sample_rate, frames,
                                             paNoFlag, &PortAudioStream::callback, stream->callback_state());
        if (opened != paNoError) {
            stream->stream = nullptr;
            return pa_error(opened);
        }
        ++open_streams_;
        if (on_jack) {
            for (std::string& port : portaudio_jack_ports()) {
                if (std::find(ports_before.begin(), ports_before.end(), port) == ports_before.end())
                    stream->jack_ports.push_back(std::move(port));
            }
        }
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

    // Marks the lock's holder as waiting for the JACK server (opening or
    // starting a stream on it), for the callers it keeps waiting.
    class WaitingForJack {
    public:
        WaitingForJack(PortAudioHost& host, bool on_jack) : host_(on_jack ? &host : nullptr) {
            if (host_ != nullptr) host_->waiting_for_jack_.store(true, std::memory_order_release);
        }
        ~WaitingForJack() {
            if (host_ != nullptr) host_->waiting_for_jack_.store(false, std::memory_order_release);
        }
        WaitingForJack(const WaitingForJack&) = delete;
        WaitingForJack& operator=(const WaitingForJack&) = delete;

    private:
        PortAudioHost* host_;
    };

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

    // The watch of the JACK server PortAudio uses, while it is there (under the lock).
    [[nodiscard]] const JackServerWatch* jack_watch() const {
        return server_watch_ && !server_watch_->gone() ? server_watch_.get() : nullptr;
    }

private:
    // Starts PortAudio afresh when no stream is open and its device list
    // may have changed, so that the list is the platform's current one.
    // Called with the lock held.
    common::Status refresh() {
        if (server_gone_) return common::Error(kServerGone);
        if (initialised_ && server_watch_ && server_watch_->gone()) return common::Error(kServerGone);
        if (initialised_ && (open_streams_ > 0 || !devices_may_have_changed())) return {};
        // While a JACK call is left behind, the list PortAudio has stays.
        if (initialised_ && midi::jack_lifecycle::left_behind() > 0) return {};
        return start(initialised_);
    }

    [[nodiscard]] bool devices_may_have_changed() const {
        if (server_watch_) return server_watch_->setup_changed();
        return std::chrono::steady_clock::now() - initialised_at_ >= kRescanPeriod;
    }

    common::Status ensure_initialised() {
        if (server_gone_) return common::Error(kServerGone);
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
        std::shared_ptr<JackServerWatch> old_watch(std::move(server_watch_));
        initialised_ = false;
        waiting_for_jack_.store(true, std::memory_order_release);
        const bool returned = midi::jack_lifecycle::run(
            [started, old_watch, running] {
                start_portaudio(*started, old_watch, running);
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

    common::Status take_up(Start& started) {
        if (started.server_gone) {
            server_gone_ = true;
            return common::Error(kServerGone);
        }
        if (started.code != paNoError) return common::Error(Pa_GetErrorText(started.code));
        initialised_ = true;
        initialised_at_ = std::chrono::steady_clock::now();
        api_ = started.api;
        server_watch_ = std::move(started.watch);
        return {};
    }

    // Whether a device of PortAudio's list is there. While a stream is open
    // the list is the one PortAudio took when it started: on JACK a device
    // whose client has quit since has no ports left (under the lock).
    bool still_there(PaDeviceIndex index) const {
        const JackServerWatch* watch = jack_watch();
        if (open_streams_ == 0 || watch == nullptr) return true;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        return info == nullptr || info->name == nullptr ||
               !JackStreamLinks::ports_of(watch->client(), info->name).empty();
    }

    // The ports of PortAudio's own JACK client (under the lock).
    std::vector<std::string> portaudio_jack_ports() const {
        const JackServerWatch* watch = jack_watch();
        const char* name = nullptr;
        if (watch == nullptr || PaJack_GetClientName(&name) != paNoError || name == nullptr) return {};
        return JackStreamLinks::ports_of(watch->client(), name);
    }

    const PaDeviceInfo* info_of(AudioDevice device) {
        if (!ensure_initialised() || device.index < 0 || device.index >= Pa_GetDeviceCount()) return nullptr;
        return Pa_GetDeviceInfo(device.index);
    }

    std::mutex mutex_;
    std::atomic<int> left_behind_{0};            // calls that did not return in time and still run
    std::atomic<bool> waiting_for_jack_{false};  // the lock's holder waits for the JACK lifecycle thread
    std::shared_ptr<Start> start_behind_;        // a start left behind, until taken up
    bool initialised_ = false;
    bool server_gone_ = false;  // PortAudio's JACK server died before its end: it is never used again
    std::chrono::steady_clock::time_point initialised_at_;
    int open_streams_ = 0;
    std::unique_ptr<JackServerWatch> server_watch_;  // while PortAudio runs on JACK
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
    const PortAudioHost::WaitingForJack waiting(*host_, callback_->on_jack);
    const QuietStandardError quiet;
    const PaError code = Pa_StartStream(stream);
    if (code != paNoError) return pa_error(code);
    started_ = true;
    if (const JackServerWatch* watch = host_->jack_watch(); watch != nullptr && !jack_ports.empty()) {
        links_.emplace(watch->client(), jack_ports);
        links_seen_ = watch->notices().value_or(0);
    }
    return {};
}

bool PortAudioStream::reaches_device() {
    if (!links_ || links_->empty() || failed_) return true;
    auto lock = host_->take_lock();
    if (!lock) return links_held_;  // looked at again at the next call
    const JackServerWatch* watch = host_->jack_watch();
    if (watch == nullptr) return links_held_;  // a server that went is the stream's failure
    // Looked at after a notice, and at every call while the device is gone.
    const auto notices = watch->notices();
    if (links_held_ && notices && *notices == links_seen_) return true;
    links_seen_ = notices.value_or(0);
    links_held_ = links_->hold(watch->client());
    return links_held_;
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
    // On JACK an output buffer is the port's own for this cycle, whose first
    // frame stands for the cycle's start; the callback runs at that start.
    const double playback_s = stream.on_jack ? now : now + buffer_s;
    timing.buffer_s = stream.output ? playback_s : now - buffer_s;
    const std::size_t samples = static_cast<std::size_t>(frames) * stream.channels;
    void* data = stream.output ? output : const_cast<void*>(input);
    if (data != nullptr) stream.data(data, samples, timing);
    return paContinue;
}

}  // namespace

// Never destroyed: a stream worker left behind, or a call left behind, may
// still use the host when the process ends.
std::shared_ptr<AudioHost> system_host() {
    static const auto* host = new std::shared_ptr<AudioHost>(std::make_shared<PortAudioHost>());
    return *host;
}

}  // namespace bv_gateway_runtime::audio
