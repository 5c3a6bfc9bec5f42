#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bv_gateway_runtime/consume/observation.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "bv_gateway_runtime/midi/setup_watch.hpp"
#include "common_test_support/jack_server.hpp"
#include "consume_test_support.hpp"
#include "midi/platform_layers.hpp"
#include "runtime_test_support/authority_peer.hpp"
#include "runtime_test_support/busy_load.hpp"
#include "runtime_test_support/consume_session_run.hpp"
#include "runtime_test_support/jack_mtc_sender.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace midi = bv_gateway_runtime::midi;

std::vector<json> timeline_messages(const test_support::AuthorityPeer& peer) {
    std::vector<json> out;
    for (const auto& message : peer.messages(0))
        if (message["type"].get<std::string>().starts_with("source_timeline_")) out.push_back(message);
    return out;
}

std::size_t count_of(const std::vector<json>& messages, const std::string& type) {
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(), [&](const json& m) { return m["type"] == type; }));
}

std::string listing(const std::vector<json>& messages) {
    std::string text;
    for (const auto& m : messages)
        text += fmt::format("\n  {} {}", m["type"].get<std::string>(), m.value("reason", ""));
    return text;
}

// Each incoming message is dated from the instant its cycle woke: never
// before it was sent, and not later than the cycle that carried it. (JACK's
// own estimate of a cycle's start strays from the real time by tens of
// milliseconds either way on a free-running server.)
TEST(MidiInputOnJack, MessagesAreDatedFromTheCycleThatCarriedThem) {
    test_support::JackServer server(test_support::JackServer::Options{48000, 256});
    auto layer = midi::port_layer::make_jack_layer();
    midi::setup_watch::SetupWatcher watcher(*layer);
    midi::MidiSystem system{*layer, watcher};
    test_support::JackMtcSender sender("sender", "mtc");
    auto clock = std::make_shared<test_support::MonotonicClock>();
    auto [channel_in, receiver] = midi::MidiInChannel::make(4096);
    auto input = midi::MidiPortSource::open_by_name(system, sender.port_name(), clock, std::move(channel_in));
    ASSERT_TRUE(input) << input.error().one_line();

    sender.start(brenovalt_mtc::Timecode{brenovalt_mtc::FrameRate::Fps25, 1, 0, 0, 0});
    std::vector<double> stamps;
    while (stamps.size() < 400) {
        auto message = receiver.receive_for(10s);
        ASSERT_TRUE(message) << "after " << stamps.size() << " messages";
        stamps.push_back(message->ref_ms);
    }
    sender.halt();
    const auto sent = sender.sent_ms();
    ASSERT_GE(sent.size(), stamps.size());
    // A message is carried by the first cycle that looks after its send, and
    // the input's callback runs in that cycle, after the sender's: typically
    // within a cycle or two of the send, later only when this machine holds
    // the server's threads up.
    std::vector<double> delays;
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        EXPECT_GE(stamps[i], sent[i] - 0.5)
            << "message " << i << " dated " << sent[i] - stamps[i] << " ms before it was sent";
        delays.push_back(stamps[i] - sent[i]);
    }
    std::nth_element(delays.begin(), delays.begin() + delays.size() / 2, delays.end());
    EXPECT_LT(delays[delays.size() / 2], 3 * 256 * 1000.0 / 48000.0) << "median delay from send to date";
}

// A show machine: JACK and the MTC sender at real-time priority, every core
// of the machine kept busy by six threads. Steady MTC for a minute is one
// timeline: one start, no stop; its end is still a loss.
TEST(ConsumeOnJackUnderLoad, SteadyMtcForAMinuteIsOneTimelineWithoutAStop) {
    if (!test_support::realtime_scheduling_granted())
        GTEST_SKIP() << "this system grants no real-time scheduling, which JACK on a show machine has";
    test_support::JackServer server(test_support::JackServer::Options{48000, 256, 30s, true});
    auto layer = midi::port_layer::make_jack_layer();
    midi::setup_watch::SetupWatcher watcher(*layer);
    midi::MidiSystem system{*layer, watcher};

    test_support::JackMtcSender sender("sender", "mtc");
    auto clock = std::make_shared<test_support::MonotonicClock>();
    auto [channel_in, receiver] = midi::MidiInChannel::make(4096);
    auto input = midi::MidiPortSource::open_by_name(system, sender.port_name(), clock, std::move(channel_in));
    ASSERT_TRUE(input) << input.error().one_line();

    test_support::AuthorityPeer peer(json{{"connections", json::array({json::object()})}});
    auto config = consume_test::config_with("film");
    config.session_config.authority_url = peer.url();
    config.session_config.token = "token";
    config.session_config.heartbeat = 60s;
    config.session_rate = brenovalt_mtc::FrameRate::Fps25;
    test_support::ConsumeSessionRun run(config, clock,
                                        bv_gateway_runtime::consume::ObsSource::midi(std::move(receiver)));
    ASSERT_TRUE(peer.wait_for("open", 1, 20s));

    ASSERT_TRUE(sender.start(brenovalt_mtc::Timecode{brenovalt_mtc::FrameRate::Fps25, 1, 0, 0, 0}));
    {
        test_support::BusyLoad load(6, 75s);
        std::this_thread::sleep_for(60s);
    }
    const auto during = timeline_messages(peer);
    sender.halt();
    EXPECT_EQ(count_of(during, "source_timeline_start"), 1u) << listing(during);
    EXPECT_EQ(count_of(during, "source_timeline_stop"), 0u) << listing(during);

    const bool stopped = peer.wait_until(
        [](const std::vector<json>& events) {
            return std::any_of(events.begin(), events.end(), [](const json& e) {
                return e["event"] == "frame" &&
                       json::parse(e["text"].get<std::string>())["type"] == "source_timeline_stop";
            });
        },
        5s);
    EXPECT_TRUE(stopped) << "the end of the stream is a loss";
    EXPECT_TRUE(run.stop());

    // How far JACK's own estimate of each cycle's start strayed from the
    // instant the cycle woke, for the record.
    double earliest = 0.0;
    double latest = 0.0;
    for (const auto& cycle : sender.cycles()) {
        const double departure =
            (static_cast<double>(cycle.woke_usecs) - static_cast<double>(cycle.estimated_usecs)) / 1000.0;
        earliest = std::min(earliest, departure);
        latest = std::max(latest, departure);
    }
    std::printf("JACK's cycle estimate against its wake-up: %.1f to %.1f ms\n", earliest, latest);
}

}  // namespace
