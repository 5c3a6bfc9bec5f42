// A consume session on MTC from a JACK server that stops running cycles for
// a while (SIGSTOP, then SIGCONT): nothing can reach the input meanwhile, so
// the source is silent and its timeline stops once the server has run no
// cycle for the stall time; when the server runs again, the MTC starts a
// timeline again. The test stops a server, so it runs in namespaces with a
// private /dev/shm.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bv_gateway_runtime/consume/observation.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "bv_gateway_runtime/midi/setup_watch.hpp"
#include "common_test_support/jack_server.hpp"
#include "consume_test_support.hpp"
#include "midi/platform_layers.hpp"
#include "midi_test_support.hpp"
#include "private_shm.hpp"
#include "runtime_test_support/authority_peer.hpp"
#include "runtime_test_support/consume_session_run.hpp"
#include "runtime_test_support/jack_mtc_sender.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace midi = bv_gateway_runtime::midi;

// Waits for the `count`th message of a type; the seconds it took, or none.
std::optional<double> seconds_until(const test_support::AuthorityPeer& peer, const std::string& type,
                                    std::size_t count, std::chrono::milliseconds limit) {
    const auto from = Clock::now();
    const bool seen = peer.wait_until(
        [&](const std::vector<json>& events) {
            return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const json& e) {
                       return e["event"] == "frame" && json::parse(e["text"].get<std::string>())["type"] == type;
                   })) >= count;
        },
        limit);
    if (!seen) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - from).count();
}

TEST(StalledServerConsume, DISABLED_TheSourceIsSilentWhileTheServerRunsNoCycles) {
    constexpr unsigned kRate = 48000;
    constexpr unsigned kPeriodFrames = 256;
    test_support::JackServer server(test_support::JackServer::Options{kRate, kPeriodFrames});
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
    sender.start(brenovalt_mtc::Timecode{brenovalt_mtc::FrameRate::Fps25, 1, 0, 0, 0});
    ASSERT_TRUE(seconds_until(peer, "source_timeline_start", 1, 20s));
    std::this_thread::sleep_for(1s);

    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    // The stall time (400 ms), the loss window (180 ms) and a look of the
    // input's hand-over (50 ms), with room for a loaded machine.
    const auto stopped_s = seconds_until(peer, "source_timeline_stop", 1, 5s);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
    const auto restarted_s = seconds_until(peer, "source_timeline_start", 2, 10s);
    sender.halt();
    EXPECT_TRUE(run.stop());
    ASSERT_TRUE(stopped_s) << "a server that runs no cycles carries no timecode";
    // The stall time counts from the server's last cycle, which may have run
    // up to a period before the stop signal (and the count here starts a
    // moment after it): two periods of slack.
    constexpr double kPeriodS = static_cast<double>(kPeriodFrames) / kRate;
    EXPECT_GE(*stopped_s, 0.4 - 2 * kPeriodS) << "not before the server had run no cycle for the stall time";
    EXPECT_LE(*stopped_s, 2.0);
    EXPECT_TRUE(restarted_s) << "the MTC that comes when the server runs again starts a timeline";
    std::printf("[figures] consume on a stalled server: stopped after %.2f s, started again %.2f s after the "
                "server ran again\n",
                stopped_s.value_or(-1), restarted_s.value_or(-1));
}

TEST(ConsumeOnJack, AServerThatRunsNoCyclesIsASilence) {
    if (test_support::kJackUnderThreadSanitizer) GTEST_SKIP() << "JACK under ThreadSanitizer";
    test_support::run_in_private_shm("StalledServerConsume.DISABLED_TheSourceIsSilentWhileTheServerRunsNoCycles",
                                     120s);
}

}  // namespace
