// The audio devices of a JACK server as the bridge lists them: read from the
// server's port list at every call, so that a program with audio ports is
// listed as soon as it is there and no longer once it has gone, also while
// a stream of the bridge's is open; the bridge's own clients are never
// listed, and listing opens no client. PortAudio, which serves ALSA's devices
// where no JACK server answers, never keeps a JACK client of its own.
#include <jack/jack.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/portaudio_host.hpp"
#include "audio_test_support.hpp"
#include "bv_gateway_runtime/audio/devices.hpp"
#include "bv_gateway_runtime/audio/stream_worker.hpp"
#include "bv_gateway_runtime/clock/manual_clock.hpp"
#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "common_test_support/eventually.hpp"
#include "common_test_support/jack_server.hpp"
#include "midi/jack_cancellation.hpp"
#include "midi_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace lifecycle = bv_gateway_runtime::midi::jack_lifecycle;
namespace audio = bv_gateway_runtime::audio;
using brenovalt_mtc::FrameRate;
using test_support::eventually;

bool holds(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A client of the test's own that counts what the server tells it. Opened
// and closed where the bridge's clients are, since it lives in this process.
class Observer {
public:
    Observer() {
        lifecycle::run_to_end([this] {
            jack_status_t status{};
            client_ = jack_client_open("observer", JackNoStartServer, &status);
            if (client_ == nullptr) return;
            jack_set_client_registration_callback(client_, on_client, &counts_);
            if (jack_activate(client_) != 0) {
                jack_client_close(client_);
                client_ = nullptr;
            }
        });
    }
    ~Observer() {
        if (client_ != nullptr) lifecycle::run_to_end([client = client_] { jack_client_close(client); });
    }
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    [[nodiscard]] bool open() const { return client_ != nullptr; }
    // How often the audio host's client has registered.
    [[nodiscard]] int audio_client_opens() const { return registrations("ra-zizerov-audio"); }
    // How often a client of this name has registered and unregistered.
    [[nodiscard]] int registrations(const std::string& name) const { return counts_.of(name, true); }
    [[nodiscard]] int unregistrations(const std::string& name) const { return counts_.of(name, false); }

private:
    struct Counts {
        mutable std::mutex mutex;
        std::map<std::pair<std::string, bool>, int> clients;

        [[nodiscard]] int of(const std::string& name, bool registered) const {
            const std::lock_guard lock(mutex);
            const auto found = clients.find({name, registered});
            return found != clients.end() ? found->second : 0;
        }
    };
    // On libjack's notice thread, which it cancels asynchronously as the
    // client closes: held off, as the bridge's own callbacks are.
    static void on_client(const char* name, int registered, void* arg) {
        if (name == nullptr) return;
        bv_gateway_runtime::midi::port_layer::jack_cancellation::held_off([&] {
            auto* counts = static_cast<Counts*>(arg);
            const std::lock_guard lock(counts->mutex);
            ++counts->clients[{name, registered != 0}];
        });
    }

    jack_client_t* client_ = nullptr;
    Counts counts_;
};

// A client with one input port "in" of `type` (or none): an output device
// to PortAudio when audio, a MIDI destination when MIDI.
class Receiver {
public:
    Receiver(const char* name, const char* type) {
        lifecycle::run_to_end([this, name, type] {
            jack_status_t status{};
            client_ = jack_client_open(name, JackNoStartServer, &status);
            if (client_ == nullptr) return;
            if ((type != nullptr && jack_port_register(client_, "in", type, JackPortIsInput, 0) == nullptr) ||
                jack_activate(client_) != 0) {
                jack_client_close(client_);
                client_ = nullptr;
            }
        });
    }
    ~Receiver() { close(); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    [[nodiscard]] bool open() const { return client_ != nullptr; }
    void close() {
        if (client_ != nullptr)
            lifecycle::run_to_end([client = std::exchange(client_, nullptr)] { jack_client_close(client); });
    }

private:
    jack_client_t* client_ = nullptr;
};

bool lists_output(const std::string& name) {
    return holds(audio::list_audio_outputs(), name);
}

TEST(JackAudioDevices, ListsFollowEveryProgramAtOnceAndListingOpensNoClient) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::JackServer server;
    Observer observer;
    ASSERT_TRUE(observer.open()) << server.log_text();
    bv_gateway_runtime::midi::init();
    Receiver desk("desk", JACK_DEFAULT_MIDI_TYPE);
    ASSERT_TRUE(desk.open()) << server.log_text();

    ASSERT_TRUE(lists_output("system"));
    EXPECT_TRUE(holds(audio::list_audio_inputs(), "system"));
    EXPECT_FALSE(lists_output("desk")) << "a MIDI destination is no audio device";

    // The bridge's MIDI outputs open and close as sessions restarted from the page do.
    for (int i = 0; i < 3; ++i) {
        auto virtual_sink = bv_gateway_runtime::midi::MidiPortSink::create_virtual("Bridge TC");
        ASSERT_TRUE(virtual_sink) << virtual_sink.error().one_line();
        auto desk_sink = bv_gateway_runtime::midi::MidiPortSink::open_by_name("desk:in");
        ASSERT_TRUE(desk_sink) << desk_sink.error().one_line();
        EXPECT_EQ(audio::list_audio_outputs(), std::vector<std::string>{"system"});
    }

    // A program with an audio input comes and goes: listed the moment it is
    // there, gone the moment it is not.
    for (int i = 0; i < 3; ++i) {
        Receiver recorder("recorder", JACK_DEFAULT_AUDIO_TYPE);
        ASSERT_TRUE(recorder.open()) << server.log_text();
        EXPECT_EQ(audio::list_audio_outputs(), (std::vector<std::string>{"system", "recorder"}));
        recorder.close();
        EXPECT_EQ(audio::list_audio_outputs(), std::vector<std::string>{"system"});
    }

    // A stream of the bridge's is open: its own client is no device, and a
    // program that comes meanwhile is listed.
    auto output = audio::LtcOutputWorker::start("system", audio_test::rolling_ltc_engine(FrameRate::Fps30),
                                                std::make_shared<bv_gateway_runtime::ManualClock>(1000.0), false);
    ASSERT_TRUE(output) << output.error().one_line();
    ASSERT_TRUE(eventually([&] { return observer.registrations("ra-zizerov-ltc") == 1; }, 10s));
    EXPECT_EQ(audio::list_audio_outputs(), std::vector<std::string>{"system"});
    EXPECT_EQ(audio::list_audio_inputs(), std::vector<std::string>{"system"});
    Receiver late("Late Interface", JACK_DEFAULT_AUDIO_TYPE);
    ASSERT_TRUE(late.open()) << server.log_text();
    EXPECT_EQ(audio::list_audio_outputs(), (std::vector<std::string>{"system", "Late Interface"}));

    EXPECT_EQ(observer.audio_client_opens(), 1) << "a client opened for a list";
}

// A start of PortAudio that finds a JACK server (one came up since the audio
// host last looked) ends PortAudio again at once: its JACK client goes, and
// the host says that audio goes through JACK.
TEST(PortAudioOnAMachineWithJack, EndsAtOnceAndKeepsNoJackClient) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::JackServer server;
    Observer observer;
    ASSERT_TRUE(observer.open()) << server.log_text();
    const auto host = audio::make_portaudio_host();
    const auto listed = host->devices();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "a JACK server answers: audio goes through JACK");
    EXPECT_TRUE(host->found_jack_server());
    EXPECT_TRUE(eventually([&] { return observer.registrations("PortAudio") == 1; }, 10s));
    EXPECT_TRUE(eventually([&] { return observer.unregistrations("PortAudio") == 1; }, 10s));
    // Asked again, it does not start again.
    EXPECT_FALSE(host->default_device(true));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(observer.registrations("PortAudio"), 1);
}

}  // namespace
