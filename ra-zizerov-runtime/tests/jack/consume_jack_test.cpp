#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <ltc.h>
#include <nlohmann/json.hpp>

#include "bv_gateway_runtime/audio/stream_worker.hpp"
#include "bv_gateway_runtime/consume/observation.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "bv_gateway_runtime/midi/setup_watch.hpp"
#include "consume_test_support.hpp"
#include "midi/platform_layers.hpp"
#include "runtime_test_support/authority_peer.hpp"
#include "common_test_support/child_process.hpp"
#include "runtime_test_support/consume_session_run.hpp"
#include "common_test_support/jack_server.hpp"
#include "runtime_test_support/ltc_peer.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace midi = bv_gateway_runtime::midi;
namespace audio = bv_gateway_runtime::audio;

// The MTC feeder (tests/peers/mtc_feeder.py) on JACK, with its reports.
class MtcFeederPeer {
public:
    MtcFeederPeer(const std::string& client, const json& plan)
        : process_(
              {RZ_PYTHON, RZ_TEST_DIR "/peers/mtc_feeder.py", client, "mtc", plan.dump()},
              [this](const std::string& line) {
                  std::lock_guard lock(mutex_);
                  events_.push_back(json::parse(line));
                  changed_.notify_all();
              },
              nullptr) {}

    bool wait_for(const std::string& kind, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::any_of(events_.begin(), events_.end(),
                               [&](const json& e) { return e["event"] == kind; });
        });
    }
    std::vector<json> cycles() const {
        std::lock_guard lock(mutex_);
        std::vector<json> out;
        for (const auto& e : events_)
            if (e["event"] == "cycle") out.push_back(e);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> events_;
    test_support::ChildProcess process_;
};

double position_of(const json& tc) {
    return brenovalt_mtc::Timecode{brenovalt_mtc::FrameRate::Fps25, tc[0].get<std::uint8_t>(),
                                   tc[1].get<std::uint8_t>(), tc[2].get<std::uint8_t>(),
                                   tc[3].get<std::uint8_t>()}
        .to_position_ms();
}

// The source timeline messages of the authority's first connection, in
// order, each with its arrival time on the steady clock in milliseconds.
struct TimelineMessage {
    json message;
    double received_ms;
};

std::vector<TimelineMessage> timeline_messages(const std::vector<json>& events) {
    std::vector<TimelineMessage> out;
    for (const auto& e : events) {
        if (e["event"] != "frame" || e["conn"] != 0) continue;
        auto message = json::parse(e["text"].get<std::string>());
        if (message["type"].get<std::string>().starts_with("source_timeline_"))
            out.push_back({std::move(message), e["t"].get<double>() * 1000.0});
    }
    return out;
}

// Waits until the last timeline message is a stop.
bool wait_for_final_stop(const test_support::AuthorityPeer& peer, std::chrono::milliseconds limit) {
    return peer.wait_until(
        [](const std::vector<json>& events) {
            const auto messages = timeline_messages(events);
            return !messages.empty() && messages.back().message["type"] == "source_timeline_stop";
        },
        limit);
}

// The first lock starts with "media_change"; each jump replaces the timeline
// with "hard_discontinuity", unless the stream stalled long enough for a loss
// (then the next start is a "media_change" again); the stream's end is a
// loss. Returns the starts.
std::vector<json> starts_checked_in_order(const std::vector<TimelineMessage>& messages) {
    std::vector<json> starts;
    bool after_stop = true;
    for (const auto& [message, received_ms] : messages) {
        if (message["type"] == "source_timeline_start") {
            EXPECT_EQ(message["reason"], after_stop ? "media_change" : "hard_discontinuity");
            starts.push_back(message);
            after_stop = false;
        }
        if (message["type"] == "source_timeline_stop") {
            EXPECT_EQ(message["reason"], "source_lost");
            after_stop = true;
        }
    }
    EXPECT_TRUE(after_stop) << "the end of the stream is a loss";
    return starts;
}

double observed_at(const json& start) {
    return start["source_observed_at_brenovalt_reference_time_ms"].get<double>();
}

// The timeline messages, one a line, for a failure's message.
std::string describe(const std::vector<TimelineMessage>& messages) {
    std::string text;
    for (const auto& [message, received_ms] : messages) {
        text += fmt::format("\n  {:.1f} {} {}", received_ms, message["type"].get<std::string>(),
                            message.value("reason", ""));
        if (message.contains("timeline_position_ms"))
            text += fmt::format(" position {} observed at {}", message["timeline_position_ms"].dump(),
                                message["source_observed_at_brenovalt_reference_time_ms"].dump());
    }
    return text;
}

// Real MTC from an independent JACK client into a consume session, against
// the test authority: locks, jumps and loss, with the error of each start's
// observed-at time against the feeder's own send time of that cycle.
TEST(ConsumeOnJack, MtcLocksJumpsAndIsLost) {
    test_support::JackServer server(test_support::JackServer::Options{48000, 256});
    auto layer = midi::port_layer::make_jack_layer();
    midi::setup_watch::SetupWatcher watcher(*layer);
    midi::MidiSystem system{*layer, watcher};

    const json plan = {{"start_delay_s", 1.0},
                       {"segments", json::array({{{"tc", {1, 0, 0, 0}}, {"seconds", 3.5}},
                                                 {{"tc", {2, 0, 0, 0}}, {"seconds", 3.5}},
                                                 {{"tc", {3, 10, 0, 0}}, {"seconds", 3.5}}})}};
    MtcFeederPeer feeder("feeder", plan);
    ASSERT_TRUE(feeder.wait_for("ready", 20s));

    auto clock = std::make_shared<test_support::MonotonicClock>();
    auto [sender, receiver] = midi::MidiInChannel::make(4096);
    auto input = midi::MidiPortSource::open_by_name(system, "feeder:mtc", clock, std::move(sender));
    ASSERT_TRUE(input) << input.error().one_line();

    test_support::AuthorityPeer peer(json{{"connections", json::array({json::object()})}});
    auto config = consume_test::config_with("film", 500.0);
    config.session_config.authority_url = peer.url();
    config.session_config.token = "token";
    config.session_config.heartbeat = 60s;
    test_support::ConsumeSessionRun run(config, clock,
                                        bv_gateway_runtime::consume::ObsSource::midi(std::move(receiver)));

    ASSERT_TRUE(feeder.wait_for("done", 30s));
    // After the stream's end, the last timeline message is a stop.
    const bool stopped = wait_for_final_stop(peer, 5s);
    EXPECT_TRUE(run.stop());
    const auto starts = starts_checked_in_order(timeline_messages(peer.events()));
    ASSERT_TRUE(stopped);
    // A loaded machine may keep the stream too irregular to lock on within a
    // segment; every start that came must be right.
    ASSERT_FALSE(starts.empty());

    // Each start names a cycle: its position (plus the offset) is that
    // cycle's timecode, and its observed-at time that cycle's send time.
    const auto cycles = feeder.cycles();
    double sum = 0.0;
    double worst = 0.0;
    // The feeder is a Python thread that notes its send time itself: one
    // start may be off by a stall of this machine (up to about 125 ms).
    int stalled = 0;
    for (const auto& start : starts) {
        const double position = start["timeline_position_ms"].get<double>() + 500.0;
        const auto cycle = std::min_element(cycles.begin(), cycles.end(), [&](const json& a, const json& b) {
            return std::abs(position_of(a["tc"]) - position) < std::abs(position_of(b["tc"]) - position);
        });
        ASSERT_NE(cycle, cycles.end());
        EXPECT_NEAR(position_of((*cycle)["tc"]), position, 1.0);
        const double error = observed_at(start) - (*cycle)["t"].get<double>() * 1000.0;
        sum += error;
        worst = std::max(worst, std::abs(error));
        if (std::abs(error) >= 50.0) ++stalled;
        EXPECT_LT(std::abs(error), 180.0) << "observed-at against the send time";
    }
    EXPECT_LE(stalled, 1) << "starts whose observed-at is 50 ms or more off their send time";
    std::printf("MTC observed-at error over %zu starts: mean %.2f ms, max |error| %.2f ms\n", starts.size(),
                sum / static_cast<double>(starts.size()), worst);
}

SMPTETimecode smpte(int hours, int mins) {
    SMPTETimecode t{};
    t.hours = static_cast<unsigned char>(hours);
    t.mins = static_cast<unsigned char>(mins);
    return t;
}

double position_of(const SMPTETimecode& t) {
    return brenovalt_mtc::Timecode{brenovalt_mtc::FrameRate::Fps25, t.hours, t.mins, t.secs, t.frame}
        .to_position_ms();
}

// libltc-encoded LTC from an independent JACK client into our LTC input
// (on JACK) and a consume session, against the test authority: a
// lock, a jump, silence, a lock again and silence, with the error of each
// start's observed-at time against the client's own time of that frame.
TEST(ConsumeOnJack, LtcLocksJumpsAndIsLost) {
    test_support::JackServer server(test_support::JackServer::Options{48000, 256});

    // Segments by hour: 1 locks, 2 is a jump, 3 comes after a loss.
    const std::vector<test_support::LtcScriptPart> script = {{smpte(1, 0), 3.0},
                                                             {smpte(2, 0), 3.0},
                                                             {std::nullopt, 1.5},
                                                             {smpte(3, 10), 3.0},
                                                             {std::nullopt, 1.0}};
    test_support::LtcPeer feeder(test_support::render_ltc_script(script, 25.0));
    ASSERT_TRUE(feeder.open());

    auto clock = std::make_shared<test_support::JackFrameClock>(feeder);
    auto [sender, receiver] = audio::LtcObsChannel::make(4096);
    auto input =
        audio::LtcInputWorker::start("system", brenovalt_mtc::FrameRate::Fps25, clock, std::move(sender));
    ASSERT_TRUE(input) << input.error().one_line();
    ASSERT_TRUE(feeder.connect_to_ports_matching(":in"));

    test_support::AuthorityPeer peer(json{{"connections", json::array({json::object()})}});
    auto config = consume_test::config_with("film", 500.0);
    config.session_config.authority_url = peer.url();
    config.session_config.token = "token";
    config.session_config.heartbeat = 60s;
    config.session_rate = brenovalt_mtc::FrameRate::Fps25;
    test_support::ConsumeSessionRun run(config, clock,
                                        bv_gateway_runtime::consume::ObsSource::ltc(std::move(receiver)),
                                        test_support::ConsumeSessionRun::Input::Ltc);
    ASSERT_TRUE(peer.wait_for("open", 1, 20s));
    feeder.play();

    const auto played_by = std::chrono::steady_clock::now() + 30s;
    while (!feeder.played() && std::chrono::steady_clock::now() < played_by)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(feeder.played());
    const bool stopped = wait_for_final_stop(peer, 5s);
    EXPECT_TRUE(run.stop());
    const auto messages = timeline_messages(peer.events());
    const auto starts = starts_checked_in_order(messages);
    ASSERT_TRUE(stopped);

    // Each start names a frame that went out: its position (plus the offset)
    // is that frame's timecode, and its observed-at time that frame's time on
    // the sample clock, less the one period by which the audio layer dates a
    // captured buffer before its callback.
    const auto& frames = feeder.stream().frames;
    const auto sent = feeder.sent();
    ASSERT_EQ(sent.size(), frames.size());
    const std::string listing = describe(messages);
    const double period_ms = 256.0 / 48000.0 * 1000.0;
    std::vector<double> errors;
    std::vector<int> segments;
    for (const auto& start : starts) {
        const double position = start["timeline_position_ms"].get<double>() + 500.0;
        const auto named = std::min_element(sent.begin(), sent.end(), [&](const auto& a, const auto& b) {
            return std::abs(position_of(frames[a.frame].timecode) - position) <
                   std::abs(position_of(frames[b.frame].timecode) - position);
        });
        const auto& timecode = frames[named->frame].timecode;
        EXPECT_NEAR(position_of(timecode), position, 1.0) << listing;
        segments.push_back(timecode.hours);
        errors.push_back(observed_at(start) - clock->ms_at(named->frame_time));
    }
    // Observed-at is rounded to the millisecond; one start may be off by a
    // stall of the machine, but not by a frame.
    std::size_t off = 0;
    for (double error : errors) {
        off += std::abs(error + period_ms) > 0.6;
        EXPECT_LT(std::abs(error), 40.0) << listing;
    }
    EXPECT_LE(off, 1u) << listing;

    // Every segment is locked on, in order; a stall of the machine may add a
    // loss and a start within one.
    ASSERT_FALSE(segments.empty());
    EXPECT_TRUE(std::is_sorted(segments.begin(), segments.end())) << listing;
    for (int hour : {1, 2, 3}) {
        EXPECT_NE(std::find(segments.begin(), segments.end(), hour), segments.end())
            << "segment " << hour << listing;
    }
    // The silence before segment 3 is a loss, so its first start is a new
    // timeline; the reasons of the others follow from the order checked above.
    const auto third = std::find(segments.begin(), segments.end(), 3);
    if (third != segments.end()) {
        EXPECT_EQ(starts[static_cast<std::size_t>(third - segments.begin())]["reason"], "media_change")
            << listing;
    }

    // Silence is a loss: once a segment's last frame has gone out, the
    // timeline stops (unless a stall of the stream stopped it already) within
    // about 300 ms of that frame's start (3 frames and 20 ms, and the 100 ms
    // tick), give or take a stall of this machine (up to about 125 ms, and no
    // xrun shows it when the bridge's own threads stall), or an xrun later.
    std::vector<double> loss_delays;
    for (int hour : {2, 3}) {
        std::size_t last = 0;
        for (std::size_t k = 0; k < frames.size(); ++k)
            if (frames[k].timecode.hours == hour) last = k;
        const double last_sent = sent[last].steady_ms;
        const auto next = std::find_if(messages.begin(), messages.end(),
                                       [&](const TimelineMessage& m) { return m.received_ms > last_sent; });
        if (next != messages.end() && next->message["type"] == "source_timeline_stop") {
            const double delay = next->received_ms - last_sent;
            loss_delays.push_back(delay);
            EXPECT_LT(delay, feeder.xrun_between(last_sent - 500.0, next->received_ms) ? 1000.0 : 500.0)
                << "the loss after segment " << hour << listing;
            continue;
        }
        ASSERT_NE(next, messages.begin());
        EXPECT_EQ(std::prev(next)->message["type"], "source_timeline_stop")
            << "segment " << hour << " goes on after its end" << listing;
    }

    double sum = 0.0;
    double worst = 0.0;
    for (double error : errors) {
        sum += error;
        worst = std::max(worst, std::abs(error));
    }
    std::string delays;
    for (double d : loss_delays)
        delays += fmt::format(" {:.0f}", d);
    std::printf(
        "LTC observed-at error over %zu starts: mean %.2f ms, max |error| %.2f ms; stop after the last "
        "frame:%s ms; "
        "%d xruns\n",
        errors.size(), sum / static_cast<double>(errors.size()), worst, delays.c_str(), feeder.xruns());
}

}  // namespace
