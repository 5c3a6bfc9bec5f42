// PortAudio on a JACK server starts afresh for a device list only when an
// audio device may have come or gone: the bridge's own MIDI ports coming and
// going are no reason, nor are other programs without an audio port. Each start opens PortAudio's clients
// anew, which a client of the test's own sees as the audio host's watch registering again.
#include <jack/jack.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
    [[nodiscard]] int watch_opens() const { return registrations("ra-zizerov-audio"); }
    // How often a client of this name has registered and unregistered.
    [[nodiscard]] int registrations(const std::string& name) const { return counts_.of(name, true); }
    [[nodiscard]] int unregistrations(const std::string& name) const { return counts_.of(name, false); }
    // Ports registered and unregistered.
    [[nodiscard]] int port_notices() const { return counts_.port_notices.load(); }

private:
    struct Counts {
        mutable std::mutex mutex;
        std::map<std::pair<std::string, bool>, int> clients;
        std::atomic<int> port_notices{0};

        [[nodiscard]] int of(const std::string& name, bool registered) const {
            const std::lock_guard lock(mutex);
            const auto found = clients.find({name, registered});
            return found != clients.end() ? found->second : 0;
        }
    };
    static void on_client(const char* name, int registered, void* arg) {
        if (name == nullptr) return;
        auto* counts = static_cast<Counts*>(arg);
        const std::lock_guard lock(counts->mutex);
        ++counts->clients[{name, registered != 0}];
    }
    static void on_port(jack_port_id_t, int, void* counts) { ++static_cast<Counts*>(counts)->port_notices; }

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
    // Registers and at once unregisters a further port of the type, `times` over.
    void churn(const char* port_type, int times) {
        lifecycle::run_to_end([this, port_type, times] {
            for (int i = 0; i < times; ++i)
                if (jack_port_t* port = jack_port_register(client_, "out", port_type, JackPortIsOutput, 0))
                    jack_port_unregister(client_, port);
        });
    }
    void close() {
        if (client_ != nullptr)
            lifecycle::run_to_end([client = std::exchange(client_, nullptr)] { jack_client_close(client); });
    }

private:
    jack_client_t* client_ = nullptr;
};

// Lists for a second, each time with the server's "system" device: the
// watch hears of what came or went on a thread of its own.
void list_for_a_second() {
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_TRUE(holds(audio::list_audio_outputs(), "system"));
        std::this_thread::sleep_for(100ms);
    }
}

TEST(PortAudioOnJack, MidiOutputsOpeningAndClosingDoNotStartItAfreshButAnAudioDeviceComingDoes) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::JackServer server;
    Observer observer;
    ASSERT_TRUE(observer.open()) << server.log_text();
    bv_gateway_runtime::midi::init();
    // Another program's MIDI destination, there before PortAudio starts.
    Receiver desk("desk", JACK_DEFAULT_MIDI_TYPE);
    ASSERT_TRUE(desk.open()) << server.log_text();

    ASSERT_TRUE(holds(audio::list_audio_outputs(), "system"));
    ASSERT_TRUE(eventually([&] { return observer.watch_opens() == 1; }, 10s)) << observer.watch_opens();

    // Outputs to a virtual port and to another program's port, opened and
    // closed as sessions restarted from the page do.
    const int notices_before = observer.port_notices();
    for (int i = 0; i < 3; ++i) {
        auto virtual_sink = bv_gateway_runtime::midi::MidiPortSink::create_virtual("Bridge TC");
        ASSERT_TRUE(virtual_sink) << virtual_sink.error().one_line();
        auto desk_sink = bv_gateway_runtime::midi::MidiPortSink::open_by_name("desk:in");
        ASSERT_TRUE(desk_sink) << desk_sink.error().one_line();
    }
    // Each output's port registers and unregisters.
    ASSERT_TRUE(eventually([&] { return observer.port_notices() >= notices_before + 12; }, 10s))
        << observer.port_notices() - notices_before;
    list_for_a_second();
    EXPECT_EQ(observer.watch_opens(), 1) << "PortAudio started afresh for MIDI ports";

    // A program with an audio port comes: the next lists have it.
    Receiver recorder("recorder", JACK_DEFAULT_AUDIO_TYPE);
    ASSERT_TRUE(recorder.open()) << server.log_text();
    EXPECT_TRUE(eventually([] { return holds(audio::list_audio_outputs(), "recorder"); }, 10s));
    EXPECT_EQ(observer.watch_opens(), 2);
}

// Other programs come and go while lists are asked for: PortAudio starts
// afresh only for one that brings or takes an audio device, since each
// start opens its clients anew.
TEST(PortAudioOnJack, StartsAfreshOnlyWhenAProgramWithAnAudioPortComesOrGoes) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::JackServer server;
    Observer observer;
    ASSERT_TRUE(observer.open()) << server.log_text();
    ASSERT_TRUE(holds(audio::list_audio_outputs(), "system"));
    ASSERT_TRUE(eventually([&] { return observer.watch_opens() == 1; }, 10s)) << observer.watch_opens();

    struct Program {
        const char* name;
        const char* port_type;  // none: a monitor or patchbay
        int port_churn;         // further ports of the type that come and go at once
        int starts;             // when it comes and when it goes
    };
    const Program programs[] = {
        {"monitor", nullptr, 0, 0},
        {"sequencer", JACK_DEFAULT_MIDI_TYPE, 100, 0},
        {"recorder", JACK_DEFAULT_AUDIO_TYPE, 0, 2},
    };
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        const bool audio_device = program.starts > 0;
        const int opens_before = observer.watch_opens();
        Receiver visitor(program.name, program.port_type);
        ASSERT_TRUE(visitor.open()) << server.log_text();
        ASSERT_TRUE(eventually([&] { return observer.registrations(program.name) == 1; }, 10s));
        visitor.churn(program.port_type, program.port_churn);
        list_for_a_second();
        EXPECT_TRUE(eventually(
            [&] { return holds(audio::list_audio_outputs(), program.name) == audio_device; }, 10s));
        visitor.close();
        ASSERT_TRUE(eventually([&] { return observer.unregistrations(program.name) == 1; }, 10s));
        list_for_a_second();
        EXPECT_FALSE(holds(audio::list_audio_outputs(), program.name));
        EXPECT_TRUE(eventually([&] { return observer.watch_opens() - opens_before == program.starts; }, 10s))
            << observer.watch_opens() - opens_before;
    }
}

}  // namespace
