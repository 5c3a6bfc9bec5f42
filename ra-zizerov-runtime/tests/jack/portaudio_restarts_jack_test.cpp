// PortAudio on a JACK server starts afresh for a device list only when an
// audio device may have come or gone: the bridge's own MIDI ports coming and
// going are no reason. Each start opens PortAudio's clients anew, which a
// client of the test's own sees as the audio host's watch registering again.
#include <jack/jack.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bv_gateway_runtime/audio/devices.hpp"
#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "common_test_support/eventually.hpp"
#include "common_test_support/jack_server.hpp"
#include "midi_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace lifecycle = bv_gateway_runtime::midi::jack_lifecycle;
namespace audio = bv_gateway_runtime::audio;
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
            jack_set_port_registration_callback(client_, on_port, &counts_);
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
    // How often the audio host's watch client has registered.
    [[nodiscard]] int watch_opens() const { return counts_.watch_opens.load(); }
    // Ports registered and unregistered.
    [[nodiscard]] int port_notices() const { return counts_.port_notices.load(); }

private:
    struct Counts {
        std::atomic<int> watch_opens{0};
        std::atomic<int> port_notices{0};
    };
    static void on_client(const char* name, int registered, void* counts) {
        if (registered != 0 && name != nullptr && std::string_view(name) == "ra-zizerov-audio")
            ++static_cast<Counts*>(counts)->watch_opens;
    }
    static void on_port(jack_port_id_t, int, void* counts) { ++static_cast<Counts*>(counts)->port_notices; }

    jack_client_t* client_ = nullptr;
    Counts counts_;
};

// A client with one audio input port: an output device to PortAudio.
class AudioReceiver {
public:
    explicit AudioReceiver(const char* name) {
        lifecycle::run_to_end([this, name] {
            jack_status_t status{};
            client_ = jack_client_open(name, JackNoStartServer, &status);
            if (client_ == nullptr) return;
            if (jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0) == nullptr ||
                jack_activate(client_) != 0) {
                jack_client_close(client_);
                client_ = nullptr;
            }
        });
    }
    ~AudioReceiver() {
        if (client_ != nullptr) lifecycle::run_to_end([client = client_] { jack_client_close(client); });
    }
    AudioReceiver(const AudioReceiver&) = delete;
    AudioReceiver& operator=(const AudioReceiver&) = delete;

    [[nodiscard]] bool open() const { return client_ != nullptr; }

private:
    jack_client_t* client_ = nullptr;
};

TEST(PortAudioOnJack, MidiOutputsOpeningAndClosingDoNotStartItAfreshButAnAudioDeviceComingDoes) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::JackServer server;
    Observer observer;
    ASSERT_TRUE(observer.open()) << server.log_text();
    bv_gateway_runtime::midi::init();

    ASSERT_TRUE(holds(audio::list_audio_outputs(), "system"));
    ASSERT_TRUE(eventually([&] { return observer.watch_opens() == 1; }, 10s)) << observer.watch_opens();

    // Outputs to a virtual port and to another program's port, opened and
    // closed as sessions restarted from the page do.
    const int notices_before = observer.port_notices();
    for (int i = 0; i < 3; ++i) {
        auto sink = bv_gateway_runtime::midi::MidiPortSink::create_virtual("Bridge TC");
        ASSERT_TRUE(sink) << sink.error().one_line();
    }
    ASSERT_TRUE(eventually([&] { return observer.port_notices() >= notices_before + 6; }, 10s))
        << observer.port_notices() - notices_before;
    // The watch hears of them on a thread of its own: lists for a second after.
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_TRUE(holds(audio::list_audio_outputs(), "system"));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(observer.watch_opens(), 1) << "PortAudio started afresh for MIDI ports";

    // A program with an audio port comes: the next lists have it.
    AudioReceiver recorder("recorder");
    ASSERT_TRUE(recorder.open()) << server.log_text();
    EXPECT_TRUE(eventually([] { return holds(audio::list_audio_outputs(), "recorder"); }, 10s));
    EXPECT_EQ(observer.watch_opens(), 2);
}

}  // namespace
