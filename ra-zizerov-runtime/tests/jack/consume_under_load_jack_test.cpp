#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bv_gateway_runtime/consume/observation.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "bv_gateway_runtime/midi/setup_watch.hpp"
#include "common_test_support/jack_server.hpp"
#include "common_test_support/log_capture.hpp"
#include "consume_test_support.hpp"
#include "midi/platform_layers.hpp"
#include "runtime_test_support/authority_peer.hpp"
#include "runtime_test_support/busy_load.hpp"
#include "runtime_test_support/compile_load.hpp"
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

// The pieces' send times by their place in the stream, which starts at
// piece 0: the piece 0 of the last timecode sent whole.
double last_whole_timecode_ms(const std::vector<double>& sent) {
    const std::size_t whole = sent.size() / 8 * 8;
    return whole >= 8 ? sent[whole - 8] : 0.0;
}

// A loss as its DEBUG line gives it, on the monotonic clock.
struct JudgedLoss {
    double now_ms = 0.0;
    double newest_stamp_ms = 0.0;
    double heard_to_ms = 0.0;
};

std::vector<JudgedLoss> judged_losses(const test_support::LogCapture& log) {
    std::vector<JudgedLoss> losses;
    for (const auto& line : log.lines()) {
        JudgedLoss loss;
        if (std::sscanf(line.text.c_str(),
                        "source judged silent at %*f (now %lf): last timecode %*f, running at %*f, newest "
                        "stamp taken in %lf, heard to %lf",
                        &loss.now_ms, &loss.newest_stamp_ms, &loss.heard_to_ms) == 3)
            losses.push_back(loss);
    }
    return losses;
}

// Whether the sender itself sent nothing between the newest piece the bridge
// took in and the last cycle before the instant it had heard to: a silence
// of the sender's own (its thread held up), not of the bridge's making.
bool sender_was_silent(const std::vector<double>& sent, const JudgedLoss& loss) {
    // A piece goes out in the first cycle after its send, a period or two later.
    constexpr double kCyclesMs = 2 * 256.0 * 1000.0 / 48000.0;
    return std::none_of(sent.begin(), sent.end(), [&](double at) {
        return at > loss.newest_stamp_ms + 0.5 && at <= loss.heard_to_ms - kCyclesMs;
    });
}

// How long the steady MTC runs under load: 15 s by default, so that the test
// stays short; RZ_CONSUME_LOAD_SECONDS sets a longer run by hand.
std::chrono::seconds load_duration() {
    const char* text = std::getenv("RZ_CONSUME_LOAD_SECONDS");
    const long seconds = text != nullptr ? std::atol(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 15);
}

// A show machine beside a build: JACK and the MTC sender at real-time
// priority where the system grants it (at a normal one otherwise), every
// core kept busy by six threads, and a compiler per core at work. Steady MTC
// under that load is one timeline: one start, no stop; when the sender
// halts, the stop follows within the loss window of the last whole timecode
// (180 ms at 25 fps) and 250 ms.
TEST(ConsumeOnJackUnderLoad, SteadyMtcIsOneTimelineWithoutAStop) {
    const bool realtime = test_support::realtime_scheduling_granted();
    test_support::JackServer server(test_support::JackServer::Options{48000, 256, 30s, realtime});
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
    test_support::LogCapture log(spdlog::level::debug);
    test_support::ConsumeSessionRun run(config, clock,
                                        bv_gateway_runtime::consume::ObsSource::midi(std::move(receiver)));
    ASSERT_TRUE(peer.wait_for("open", 1, 20s));

    sender.start(brenovalt_mtc::Timecode{brenovalt_mtc::FrameRate::Fps25, 1, 0, 0, 0});
    const auto duration = load_duration();
    double load_average = 0.0;
    std::vector<json> during;
    std::vector<JudgedLoss> losses_during;
    std::size_t stops_during = 0;
    bool stopped = false;
    std::vector<double> sent;
    {
        test_support::CompileLoad build(test_support::BusyLoad::usable_cores());
        test_support::BusyLoad load(6, duration + 15s);
        std::this_thread::sleep_for(duration);
        std::ifstream("/proc/loadavg") >> load_average;
        during = timeline_messages(peer);
        losses_during = judged_losses(log);
        stops_during = count_of(during, "source_timeline_stop");
        // The sender halts while the load still runs: its silence is judged
        // in time under load as well.
        sender.halt();
        sent = sender.sent_ms();
        stopped = peer.wait_until(
            [stops_during](const std::vector<json>& events) {
                return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const json& e) {
                           return e["event"] == "frame" &&
                                  json::parse(e["text"].get<std::string>())["type"] == "source_timeline_stop";
                       })) > stops_during;
            },
            5s);
    }
    std::printf("%s server, %lld s under load, load average %.1f at its end: %zu stops, %zu starts\n",
                realtime ? "real-time" : "normal-priority", static_cast<long long>(duration.count()),
                load_average, count_of(during, "source_timeline_stop"),
                count_of(during, "source_timeline_start"));
    // A stop under load is the sender's own silence, never the bridge's.
    for (const auto& loss : losses_during) {
        EXPECT_TRUE(sender_was_silent(sent, loss))
            << "a loss judged at " << loss.now_ms << " while the sender sent: newest stamp taken in "
            << loss.newest_stamp_ms << ", heard to " << loss.heard_to_ms;
    }
    EXPECT_EQ(count_of(during, "source_timeline_start"), 1 + count_of(during, "source_timeline_stop"))
        << listing(during);

    ASSERT_TRUE(stopped) << "the end of the stream is a loss";
    EXPECT_TRUE(run.stop());
    const auto losses = judged_losses(log);
    ASSERT_GT(losses.size(), losses_during.size());
    const double judged_now = losses.back().now_ms;
    const double deadline = last_whole_timecode_ms(sent) + 180.0;
    EXPECT_LE(judged_now, deadline + 250.0) << "judged " << judged_now - deadline << " ms after the deadline";
    std::printf("the stop was judged %.0f ms after the deadline\n", judged_now - deadline);
}

}  // namespace
