#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bv_gateway_runtime/clock/manual_clock.hpp"
#include "midi/platform_layers.hpp"
#include "midi_test_support.hpp"
#include "runtime_test_support/jack_midi_probe.hpp"
#include "common_test_support/jack_server.hpp"
#include "common_test_support/log_capture.hpp"
#include "runtime_test_support/midi_peer.hpp"

namespace {

namespace midi = bv_gateway_runtime::midi;
using Bytes = std::vector<std::uint8_t>;
using test_support::eventually;

const std::vector<Bytes> kEveryKind = {
    {0xF1, 0x21},
    {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0x02, 0x03, 0x04, 0xF7},
    {0xF8},
    {0xFE},
};

Bytes bytes_of(const nlohmann::json& message) {
    return message.at("bytes").get<Bytes>();
}

// One JACK server (1024-frame periods, so that a period is long next to the
// timing the tests look at) and the port layer on it, for the whole suite.
class MidiOnJack : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (test_support::kJackUnderThreadSanitizer) return;
        server_ = new test_support::JackServer(test_support::JackServer::Options{48000, 1024});
        layer_ = midi::port_layer::make_jack_layer().release();
        // The watcher runs until the process ends, like the process's own.
        watcher_ = new midi::setup_watch::SetupWatcher(*layer_);
        system_ = new midi::MidiSystem{*layer_, *watcher_};
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << "JACK's own synchronisation is invisible to ThreadSanitizer";
    }
    static midi::MidiSystem& system() { return *system_; }

    static inline test_support::JackServer* server_ = nullptr;
    static inline midi::port_layer::PortLayer* layer_ = nullptr;
    static inline midi::setup_watch::SetupWatcher* watcher_ = nullptr;
    static inline midi::MidiSystem* system_ = nullptr;
};

TEST_F(MidiOnJack, ListsShowIndependentPeersAndSinksReachThem) {
    test_support::MidiPeer peer("peer");
    peer.command({{"op", "open_in"}, {"port", "in"}});
    peer.command({{"op", "open_out"}, {"port", "out"}});
    auto outputs = midi::list_outputs(system());
    auto inputs = midi::list_inputs(system());
    ASSERT_TRUE(outputs && inputs);
    EXPECT_NE(std::find(outputs->begin(), outputs->end(), "peer:in"), outputs->end());
    EXPECT_NE(std::find_if(
                  inputs->begin(), inputs->end(),
                  [](const std::string& name) { return name.starts_with("peer") && name.ends_with(":out"); }),
              inputs->end());

    auto sink = midi::MidiPortSink::open_by_name(system(), "peer:i");
    ASSERT_TRUE(sink) << sink.error().one_line();
    EXPECT_EQ((*sink)->name(), "peer:in");
    for (const auto& message : kEveryKind)
        ASSERT_TRUE((*sink)->send(message));
    // A client that misses a cycle of the dummy backend (asynchronous mode,
    // loaded machine) has its last buffer delivered again: repeats are dropped.
    std::vector<nlohmann::json> got;
    eventually(
        [&] {
            got.clear();
            for (const auto& message : peer.messages()) {
                if (got.empty() || bytes_of(got.back()) != bytes_of(message)) got.push_back(message);
            }
            return got.size() >= kEveryKind.size();
        },
        std::chrono::seconds(10));
    ASSERT_EQ(got.size(), kEveryKind.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(bytes_of(got[i]), kEveryKind[i]) << got[i].dump();
    EXPECT_EQ(got[0].at("mido"), "quarter_frame frame_type=2 frame_value=1 time=0");
}

// The ports through which the bridge's own clients connect are not
// endpoints: with a sink and a source open (and a second bridge client that
// JACK had to rename), no list shows them and no query reaches them, while a
// virtual source of the bridge stays listed.
TEST_F(MidiOnJack, TheBridgesOwnConnectionPortsAreNeitherListedNorMatched) {
    test_support::JackMidiProbe probe("probe-own");
    auto sink = midi::MidiPortSink::open_by_name(system(), probe.in_port());
    ASSERT_TRUE(sink) << sink.error().one_line();
    auto second = midi::MidiPortSink::open_by_name(system(), probe.in_port());
    ASSERT_TRUE(second) << second.error().one_line();
    auto [sender, receiver] = midi::MidiInChannel::make(4);
    auto source = midi::MidiPortSource::open_by_name(
        system(), probe.out_port(), std::make_shared<bv_gateway_runtime::ManualClock>(0.0), std::move(sender));
    ASSERT_TRUE(source) << source.error().one_line();
    auto published = midi::MidiPortSink::create_virtual(system(), "Brenovalt TC");
    ASSERT_TRUE(published) << published.error().one_line();

    auto outputs = midi::list_outputs(system());
    auto inputs = midi::list_inputs(system());
    ASSERT_TRUE(outputs && inputs);
    for (const auto* names : {&*outputs, &*inputs}) {
        for (const auto& name : *names)
            EXPECT_EQ(name.find(":ra-zizerov-"), std::string::npos) << name;
    }
    EXPECT_NE(std::find(outputs->begin(), outputs->end(), probe.in_port()), outputs->end());
    EXPECT_NE(std::find(inputs->begin(), inputs->end(), probe.out_port()), inputs->end());
    EXPECT_NE(std::find_if(inputs->begin(), inputs->end(),
                           [](const std::string& name) { return name.ends_with(":Brenovalt TC"); }),
              inputs->end());

    auto own_input = midi::MidiPortSink::open_by_name(system(), "ra-zizerov-in");
    ASSERT_FALSE(own_input);
    EXPECT_TRUE(own_input.error().one_line().starts_with("no MIDI output matching 'ra-zizerov-in'"))
        << own_input.error().one_line();
    auto [unused_sender, unused_receiver] = midi::MidiInChannel::make(4);
    auto own_output =
        midi::MidiPortSource::open_by_name(system(), "ra-zizerov-out",
                                           std::make_shared<bv_gateway_runtime::ManualClock>(0.0),
                                           std::move(unused_sender));
    ASSERT_FALSE(own_output);
    EXPECT_TRUE(own_output.error().one_line().starts_with("no MIDI input matching 'ra-zizerov-out'"))
        << own_output.error().one_line();
}

TEST_F(MidiOnJack, ASourceReceivesSysExClockAndSensingFromAnIndependentSender) {
    test_support::MidiPeer peer("sender");
    peer.command({{"op", "open_out"}, {"port", "out"}});
    auto clock = std::make_shared<bv_gateway_runtime::ManualClock>(0.0);
    auto [sender, receiver] = midi::MidiInChannel::make(64);
    auto source = midi::MidiPortSource::open_by_name(system(), "sender:out", clock, std::move(sender));
    ASSERT_TRUE(source) << source.error().one_line();
    EXPECT_EQ((*source)->name(), "sender:out");
    peer.command({{"op", "send"}, {"messages", kEveryKind}, {"interval_ms", 5}});
    std::vector<Bytes> got;
    while (got.size() < kEveryKind.size()) {
        auto value = receiver.receive_for(std::chrono::seconds(10));
        ASSERT_TRUE(value) << "received " << got.size();
        got.push_back(value->bytes);
    }
    EXPECT_EQ(got, kEveryKind);
    source = common::Error("closed");
    EXPECT_FALSE(receiver.receive_for(std::chrono::seconds(5)));
    EXPECT_TRUE(receiver.closed());
}

// A sender that quits and starts again under its name: both are logged, and
// its messages reach the same channel again.
TEST_F(MidiOnJack, ASourceWhoseSenderQuitsIsReconnectedWhenItStartsAgain) {
    test_support::LogCapture log(spdlog::level::info);
    auto peer = std::make_unique<test_support::MidiPeer>("comeback");
    peer->command({{"op", "open_out"}, {"port", "out"}});
    auto clock = std::make_shared<bv_gateway_runtime::ManualClock>(0.0);
    auto [sender, receiver] = midi::MidiInChannel::make(64);
    auto source = midi::MidiPortSource::open_by_name(system(), "comeback:out", clock, std::move(sender));
    ASSERT_TRUE(source) << source.error().one_line();
    const auto heard = [&](const Bytes& message) {
        const auto value = receiver.receive_for(std::chrono::seconds(10));
        return value && value->bytes == message;
    };
    peer->command({{"op", "send"}, {"messages", std::vector<Bytes>{kEveryKind[0]}}, {"interval_ms", 5}});
    ASSERT_TRUE(heard(kEveryKind[0]));

    const auto logged = [&](const std::string& line) {
        return eventually([&] { return log.all_text().find(line) != std::string::npos; },
                          std::chrono::seconds(10));
    };
    peer.reset();
    EXPECT_TRUE(
        logged("warning bv_gateway_runtime::midi: MIDI input comeback:out went away — reconnecting when it "
               "returns\n"))
        << log.all_text();

    peer = std::make_unique<test_support::MidiPeer>("comeback");
    peer->command({{"op", "open_out"}, {"port", "out"}});
    EXPECT_TRUE(logged("info bv_gateway_runtime::midi: MIDI input comeback:out is back — reconnected\n"))
        << log.all_text();
    peer->command({{"op", "send"}, {"messages", std::vector<Bytes>{kEveryKind[2]}}, {"interval_ms", 5}});
    EXPECT_TRUE(heard(kEveryKind[2]));
    EXPECT_FALSE(receiver.closed());
}

TEST_F(MidiOnJack, AVirtualSourceIsHeardByAnIndependentListenerUntilItsSinkIsDropped) {
    auto sink = midi::MidiPortSink::create_virtual(system(), "Brenovalt TC");
    ASSERT_TRUE(sink) << sink.error().one_line();
    EXPECT_EQ((*sink)->name(), "Brenovalt TC");
    test_support::MidiPeer peer("listener");
    const auto ports = peer.command({{"op", "ports"}});
    std::string published;
    for (const auto& name : ports.at("sources")) {
        if (name.get<std::string>().find("Brenovalt TC") != std::string::npos) published = name;
    }
    ASSERT_FALSE(published.empty()) << ports.dump();
    ASSERT_EQ(peer.command({{"op", "listen"}, {"source", published}}).at("event"), "ready");
    ASSERT_TRUE((*sink)->send(kEveryKind[1]));
    ASSERT_TRUE(peer.wait_for_messages(1, std::chrono::seconds(10)));
    EXPECT_EQ(bytes_of(peer.messages()[0]), kEveryKind[1]);

    sink = common::Error("dropped");
    const auto after = peer.command({{"op", "ports"}});
    for (const auto& name : after.at("sources"))
        EXPECT_EQ(name.get<std::string>().find("Brenovalt TC"), std::string::npos);
}

TEST_F(MidiOnJack, SendsToAKilledDestinationFailSoonAfter) {
    test_support::MidiPeer peer("device");
    peer.command({{"op", "open_in"}, {"port", "in"}});
    auto sink = midi::MidiPortSink::open_by_name(system(), "device:in");
    ASSERT_TRUE(sink) << sink.error().one_line();
    ASSERT_TRUE((*sink)->send(kEveryKind[0]));
    peer.kill();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !(*sink)->send(kEveryKind[0]); }, std::chrono::seconds(10)));
    const auto noticed = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    auto failed = (*sink)->send(kEveryKind[0]);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().one_line(), "MIDI send failed: error sending MIDI message to port");
    EXPECT_LT(noticed, 2.0);
}

TEST_F(MidiOnJack, MessagesSentTogetherArriveWholeAndInOrder) {
    test_support::JackMidiProbe probe("probe-burst");
    auto sink = midi::MidiPortSink::open_by_name(system(), probe.in_port());
    ASSERT_TRUE(sink) << sink.error().one_line();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the new connection settle
    for (const auto& message : kEveryKind)
        ASSERT_TRUE((*sink)->send(message));
    ASSERT_TRUE(eventually([&] { return probe.captured().size() >= kEveryKind.size(); }));
    const auto captured = probe.captured();
    ASSERT_EQ(captured.size(), kEveryKind.size());
    for (std::size_t i = 0; i < captured.size(); ++i)
        EXPECT_EQ(captured[i].bytes, kEveryKind[i]);
}

// Outgoing messages leave at the frame offsets of their send instants: the
// spacing between arrivals is the spacing between sends, not whole periods.
// (Spacings, not times since the first send: the dummy backend's frame clock
// drifts from the system's.)
TEST_F(MidiOnJack, OutgoingMessagesKeepTheSpacingOfTheirSends) {
    test_support::JackMidiProbe probe("probe-in");
    auto sink = midi::MidiPortSink::open_by_name(system(), probe.in_port());
    ASSERT_TRUE(sink) << sink.error().one_line();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the new connection settle
    std::vector<double> sent_ms;
    const auto origin = std::chrono::steady_clock::now();
    const int gaps_ms[] = {1, 3, 7, 2, 5};
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gaps_ms[i % 5]));
        sent_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - origin).count());
        ASSERT_TRUE((*sink)->send(Bytes{0xF1, static_cast<std::uint8_t>(i & 0x7F)}));
    }
    // Under load the dummy backend may drop a cycle; most messages must arrive.
    eventually([&] { return probe.captured().size() >= sent_ms.size(); }, std::chrono::seconds(3));
    const auto captured = probe.captured();
    ASSERT_GE(captured.size(), sent_ms.size() * 9 / 10);
    std::vector<double> errors;
    for (std::size_t i = 1; i < captured.size(); ++i) {
        ASSERT_EQ(captured[i].bytes.size(), 2u);
        const auto index = captured[i].bytes[1];
        if (index == 0 || captured[i - 1].bytes[1] != index - 1)
            continue;  // not a neighbour of the one before
        const double spacing_ms = static_cast<std::int32_t>(captured[i].frame - captured[i - 1].frame) *
                                  1000.0 / probe.sample_rate();
        errors.push_back(std::fabs(spacing_ms - (sent_ms[index] - sent_ms[index - 1])));
    }
    ASSERT_GE(errors.size(), sent_ms.size() / 2);
    std::sort(errors.begin(), errors.end());
    // Quantised to cycles, every message would sit at the start of one and
    // most spacings would be 0 or a whole period (21 ms). How closely the
    // spacings follow the sends depends on how punctually the dummy backend
    // wakes (the benchmark measures it); the offsets show the fault on any machine.
    std::set<jack_nframes_t> offsets;
    for (const auto& event : captured)
        offsets.insert(event.offset);
    // (Late cycles on a loaded machine put some at offset 0.)
    EXPECT_GT(offsets.size(), captured.size() / 4);
    EXPECT_LT(errors[errors.size() / 2], probe.period() * 1000.0 / probe.sample_rate() / 4)
        << "median spacing error";
}

// Incoming messages carry the frame time at which each arrived, not the
// time at which their cycle was handed over.
TEST_F(MidiOnJack, IncomingMessagesAreStampedWithTheirOwnFrameTimes) {
    test_support::JackMidiProbe probe("probe-out");
    auto clock = std::make_shared<bv_gateway_runtime::ManualClock>(0.0);
    auto [sender, receiver] = midi::MidiInChannel::make(64);
    auto source = midi::MidiPortSource::open_by_name(system(), probe.out_port(), clock, std::move(sender));
    ASSERT_TRUE(source) << source.error().one_line();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the connection settle
    ASSERT_TRUE(
        probe.send_burst({{0, {0xF1, 0x00}}, {256, {0xF1, 0x10}}, {512, {0xF1, 0x20}}, {768, {0xF1, 0x30}}}));
    std::vector<double> stamps;
    while (stamps.size() < 4) {
        auto value = receiver.receive_for(std::chrono::seconds(10));
        ASSERT_TRUE(value);
        stamps.push_back(value->ref_ms);
    }
    // Stamped per cycle, the four would share one time. The steps follow the
    // backend's frame clock, which runs slow on a loaded machine, so they are
    // compared with each other and only loosely with the nominal 5.3 ms.
    const double step_ms = 256 * 1000.0 / probe.sample_rate();
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        EXPECT_GT(stamps[i] - stamps[i - 1], step_ms * 0.7);
        EXPECT_NEAR(stamps[i] - stamps[i - 1], stamps[1] - stamps[0], step_ms * 0.1);
    }
}

TEST_F(MidiOnJack, TheLibrariesOwnMessagesGoToTheDebugLogNotStandardError) {
    test_support::LogCapture logs;
    std::fflush(stderr);
    char path[] = "/tmp/rz-stderr-XXXXXX";
    const int capture = mkstemp(path);
    ASSERT_GE(capture, 0);
    const int saved = dup(STDERR_FILENO);
    dup2(capture, STDERR_FILENO);
    {
        setenv("JACK_DEFAULT_SERVER", "rz-no-such-server", 1);
        auto client = layer_->create_client("Brenovalt Vudiduri Vodovi");
        setenv("JACK_DEFAULT_SERVER", server_->name().c_str(), 1);
        EXPECT_FALSE(client);
    }
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    const auto written = lseek(capture, 0, SEEK_END);
    close(capture);
    unlink(path);
    EXPECT_EQ(written, 0);
    EXPECT_NE(logs.all_text().find("debug bv_gateway_runtime::midi: JACK: "), std::string::npos)
        << logs.all_text();
}

}  // namespace
