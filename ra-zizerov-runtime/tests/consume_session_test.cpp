#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "brenovalt_mtc/qf.hpp"
#include "bv_gateway_runtime/session/waits.hpp"
#include "common_test_support/eventually.hpp"
#include "common_test_support/log_capture.hpp"
#include "consume_test_support.hpp"
#include "midi/jack_input_cycle.hpp"
#include "midi/sequencer_hearing.hpp"
#include "runtime_test_support/authority_peer.hpp"
#include "runtime_test_support/consume_session_run.hpp"
#include "runtime_test_support/virtual_session_time.hpp"

namespace {

using namespace std::chrono_literals;
using brenovalt_mtc::FrameRate;
using brenovalt_mtc::Timecode;
using bv_gateway_runtime::MappingCell;
using bv_gateway_runtime::Signal;
using bv_gateway_runtime::consume::ConsumeConfig;
using nlohmann::json;
using test_support::AuthorityPeer;
using test_support::eventually;
using test_support::ConsumeSessionRun;
using test_support::MtcFeeder;
using test_support::TestClock;
namespace port_layer = bv_gateway_runtime::midi::port_layer;

constexpr auto kWait = 10s;
const Timecode kStart{FrameRate::Fps25, 1, 0, 0, 0};

ConsumeConfig config_for(const AuthorityPeer& peer, std::optional<std::string> media,
                         double offset_ms = 0.0) {
    auto config = consume_test::config_with(std::move(media), offset_ms);
    config.session_config.authority_url = peer.url();
    config.session_config.token = "token";
    config.session_config.heartbeat = 60s;
    return config;
}

// The messages of a type on a connection.
std::vector<json> of_type(const AuthorityPeer& peer, int conn, const std::string& type) {
    std::vector<json> out;
    for (const auto& message : peer.messages(conn))
        if (message["type"] == type) out.push_back(message);
    return out;
}

// Waits for `count` messages of a type on a connection. (The predicate sees
// the events under the peer's lock, so it must not call the peer.)
bool wait_for_type(const AuthorityPeer& peer, int conn, const std::string& type, std::size_t count,
                   std::chrono::milliseconds timeout = kWait) {
    return peer.wait_until(
        [&](const std::vector<json>& events) {
            std::size_t seen = 0;
            for (const auto& event : events) {
                if (event["event"] == "frame" && event["conn"] == conn &&
                    json::parse(event["text"].get<std::string>())["type"] == type)
                    ++seen;
            }
            return seen >= count;
        },
        timeout);
}

// The "t" of the authority's record of a message (seconds, monotonic).
double received_at(const AuthorityPeer& peer, const std::string& type, std::size_t index) {
    std::size_t seen = 0;
    for (const auto& event : peer.events("frame")) {
        if (json::parse(event["text"].get<std::string>())["type"] == type && seen++ == index)
            return event["t"].get<double>();
    }
    return NAN;
}

TEST(ConsumeSession, JumpResyncCadenceAndMappings) {
    const json script = {
        {"connections",
         json::array(
             {{{"actions",
                json::array({
                    // After the session start: a cadence of 100 ms (floored to 500).
                    {{"after_frames", 1},
                     {"send", R"({"type":"source_config","timeline_policy":{"heartbeat_interval_ms":100}})"}},
                })}}})}};
    AuthorityPeer peer(script);
    test_support::LogCapture log(spdlog::level::info);
    auto clock = std::make_shared<TestClock>();
    ConsumeSessionRun run(config_for(peer, "film"), clock);
    MtcFeeder feeder(run, kStart);
    ASSERT_TRUE(wait_for_type(peer, 0, "source_timeline_start", 1));

    feeder.jump_to(Timecode{FrameRate::Fps25, 2, 0, 0, 0});
    ASSERT_TRUE(wait_for_type(peer, 0, "source_timeline_start", 2));
    // A jump is a hard discontinuity, unless the stream stalled long enough
    // (a heavily loaded test machine) for a loss to end the first timeline.
    bool stopped_between = false;
    int starts = 0;
    for (const auto& message : peer.messages(0)) {
        if (message["type"] == "source_timeline_start" && ++starts == 2) {
            EXPECT_EQ(message["reason"], stopped_between ? "media_change" : "hard_discontinuity");
            break;
        }
        if (message["type"] == "source_timeline_stop" && starts == 1) stopped_between = true;
    }

    ASSERT_TRUE(wait_for_type(peer, 0, "source_heartbeat", 3));
    EXPECT_TRUE(eventually([&] {
        return log.all_text().find("authority commanded heartbeat cadence: 100 ms") != std::string::npos;
    })) << log.all_text();
    const double gap = received_at(peer, "source_heartbeat", 2) - received_at(peer, "source_heartbeat", 1);
    EXPECT_GE(gap, 0.45) << "the commanded cadence has a 500 ms floor";
    feeder.halt();
    EXPECT_TRUE(run.stop());
}

TEST(ConsumeSession, CommandedMappingsOnALiveStream) {
    const auto config_text = [](const std::string& mapping) {
        return R"({"type":"source_config","media_mapping":)" + mapping + "}";
    };
    const json script = {
        {"connections",
         json::array(
             {{{"actions",
                json::array({
                    {{"after_frames", 1},
                     {"send", config_text(R"({"mapping_seq":1,"mode":"cloud","media_id":"clip",)"
                                          R"("timecode_offset_ms":1000})")}},
                    {{"after_frames", 2}, {"send", config_text(R"({"mapping_seq":2,"mode":"suspended"})")}},
                    {{"after_frames", 2},
                     {"delay_s", 0.3},
                     {"send", config_text(R"({"mapping_seq":3,"mode":"local"})")}},
                    {{"after_frames", 3},
                     {"send", config_text(R"({"mapping_seq":4,"mode":"cloud","media_id":"clip",)"
                                          R"("timecode_offset_ms":0,"frame_rate":"30"})")}},
                    {{"after_frames", 3},
                     {"delay_s", 0.3},
                     {"send", R"({"type":"source_resync_request","reason":"probe"})"}},
                })}}})}};
    AuthorityPeer peer(script);
    auto restart = std::make_shared<Signal>();
    auto config = config_for(peer, "local-film");
    config.mapping = MappingCell(restart);
    config.session_rate = FrameRate::Fps25;
    config.configured_rate = FrameRate::Fps25;
    auto clock = std::make_shared<TestClock>();
    ConsumeSessionRun run(config, clock);
    MtcFeeder feeder(run, kStart);

    // Frame 2: the lock asserted under the cloud mapping.
    ASSERT_TRUE(wait_for_type(peer, 0, "source_timeline_start", 1));
    const auto first = of_type(peer, 0, "source_timeline_start")[0];
    EXPECT_EQ(first["media"]["media_id"], "clip");
    // Suspended: nothing is sent; local: the configured media id is
    // re-asserted (frame 3).
    ASSERT_TRUE(wait_for_type(peer, 0, "source_timeline_start", 2));
    const auto local = of_type(peer, 0, "source_timeline_start")[1];
    EXPECT_EQ(local["media"]["media_id"], "local-film");
    EXPECT_EQ(local["reason"], "media_change");
    EXPECT_TRUE(of_type(peer, 0, "source_timeline_stop").empty()) << "suspension drops without a stop";

    // A mapping at 30 on a 25 session: stored and the restart requested; the
    // running connection keeps its mapping (the resync heartbeat shows none).
    ASSERT_TRUE(wait_for_type(peer, 0, "source_heartbeat", 1));
    EXPECT_TRUE(restart->has_permit());
    EXPECT_EQ(config.mapping.snapshot()->mapping_seq, 4u);
    EXPECT_FALSE(of_type(peer, 0, "source_heartbeat")[0].contains("applied_media_mapping"));
    feeder.halt();
    EXPECT_TRUE(run.stop());
}

TEST(ConsumeSession, ADeadInputRestartsTheSessionOnce) {
    AuthorityPeer peer(json{{"connections", json::array({json::object()})}});
    test_support::LogCapture log(spdlog::level::info);
    auto restart = std::make_shared<Signal>();
    auto config = config_for(peer, "film");
    config.session_config.time = std::make_shared<test_support::VirtualSessionTime>();  // no backoff
    config.mapping = MappingCell(restart);
    ConsumeSessionRun run(config, std::make_shared<TestClock>());
    run.close_input();
    ASSERT_TRUE(peer.wait_for("closed", 3, kWait)) << "the loop keeps reconnecting";
    EXPECT_NE(log.all_text().find("consume session ended: observation source closed"), std::string::npos);
    EXPECT_TRUE(restart->has_permit());
    // Take the permit as the runner would; later failures do not fire again.
    boost::asio::io_context io;
    boost::asio::co_spawn(io, restart->wait_for(0ms), boost::asio::detached);
    io.run();
    ASSERT_TRUE(peer.wait_for("closed", 5, kWait));
    EXPECT_FALSE(restart->has_permit());
    EXPECT_TRUE(run.stop());
}

TEST(ConsumeSession, DisconnectWaitsTheCommandedDelay) {
    const json script = {
        {"connections",
         json::array({{{"actions",
                        json::array({{{"after_frames", 1},
                                      {"send", R"({"type":"source_disconnect","retry_after_ms":700})"}}})}},
                      json::object()})}};
    AuthorityPeer peer(script);
    test_support::LogCapture log(spdlog::level::info);
    auto config = config_for(peer, std::nullopt);
    auto time =
        std::make_shared<test_support::VirtualSessionTime>(test_support::VirtualSessionTime::Waits::Hold);
    config.session_config.time = time;
    ConsumeSessionRun run(config, std::make_shared<TestClock>());
    ASSERT_TRUE(time->wait_for_waits(1, kWait));
    EXPECT_EQ(time->waits(), std::vector<std::chrono::milliseconds>{700ms});
    time->advance(700ms);
    ASSERT_TRUE(peer.wait_for("open", 2, kWait));
    const auto text = log.all_text();
    EXPECT_NE(
        text.find("consume session ended: authority requested disconnect (unspecified), retry after 700 ms"),
        std::string::npos);
    EXPECT_NE(text.find("no media id in force"), std::string::npos);
    EXPECT_TRUE(run.stop());
}

}  // namespace

namespace {

TEST(ConsumeSession, EveryControlMessageIsTakenWhileObservationsFlowIn) {
    constexpr int kRequests = 30;
    json actions = json::array();
    for (int i = 0; i < kRequests; ++i)
        actions.push_back({{"after_frames", 1},
                           {"delay_s", 0.5 + 0.013 * i},
                           {"send", R"({"type":"source_resync_request"})"}});
    AuthorityPeer peer(json{{"connections", json::array({{{"actions", actions}}})}});
    ConsumeSessionRun run(config_for(peer, std::nullopt), std::make_shared<TestClock>());
    MtcFeeder feeder(run, kStart);
    // Each request is answered by one heartbeat at once.
    EXPECT_TRUE(wait_for_type(peer, 0, "source_heartbeat", kRequests));
    feeder.halt();
    EXPECT_TRUE(run.stop());
    EXPECT_EQ(of_type(peer, 0, "source_heartbeat").size(), static_cast<std::size_t>(kRequests));
}

}  // namespace

namespace {

// LTC frames, one per frame period, from a thread of the test.
TEST(ConsumeSession, LtcFramesLockAndTheirEndIsALoss) {
    AuthorityPeer peer(json{{"connections", json::array({json::object()})}});
    auto clock = std::make_shared<TestClock>();
    auto [sender, receiver] = bv_gateway_runtime::consume::LtcObsChannel::make(4096);
    ConsumeSessionRun run(config_for(peer, "film", 100.0), clock,
                          bv_gateway_runtime::consume::ObsSource::ltc(std::move(receiver)),
                          ConsumeSessionRun::Input::Ltc);
    ASSERT_TRUE(wait_for_type(peer, 0, "source_session_start", 1));

    struct Sent {
        double ref_ms;
        Timecode tc;
    };
    std::vector<Sent> sent;
    Timecode tc{FrameRate::Fps25, 4, 0, 0, 0};
    auto next = std::chrono::steady_clock::now();
    while (of_type(peer, 0, "source_timeline_start").empty() && sent.size() < 250) {
        const double now = clock->now_ref_ms().value();
        ASSERT_TRUE(sender.try_send({now, tc}));
        sent.push_back({now, tc});
        tc = Timecode::from_position_ms(FrameRate::Fps25, tc.to_position_ms() + 40.0 + 1.0);
        next += 40ms;
        std::this_thread::sleep_until(next);
    }
    ASSERT_TRUE(wait_for_type(peer, 0, "source_timeline_start", 1));
    const auto start = of_type(peer, 0, "source_timeline_start")[0];
    EXPECT_EQ(start["reason"], "media_change");
    EXPECT_EQ(start["source_timeline_instance_id"].get<std::string>().rfind("mtc-", 0), 0u)
        << "the instance prefix is the same for LTC";
    const double observed_at = start["source_observed_at_brenovalt_reference_time_ms"].get<double>();
    const double position = start["timeline_position_ms"].get<double>() + 100.0;
    const bool names_a_frame = std::any_of(sent.begin(), sent.end(), [&](const Sent& s) {
        return std::abs(s.ref_ms - observed_at) <= 1.0 && std::abs(s.tc.to_position_ms() - position) <= 1.0;
    });
    EXPECT_TRUE(names_a_frame) << "the start names a frame's own time and position";

    // The frames stop: a loss.
    ASSERT_TRUE(wait_for_type(peer, 0, "source_timeline_stop", 1));
    EXPECT_TRUE(run.stop());
}

}  // namespace

namespace {

// When the authority saw a message (monotonic seconds): the n-th of a type on
// a connection.
double seen_at(const AuthorityPeer& peer, int conn, const std::string& type, std::size_t index = 0) {
    std::size_t seen = 0;
    for (const auto& event : peer.events("frame")) {
        if (event["conn"] == conn && json::parse(event["text"].get<std::string>())["type"] == type &&
            seen++ == index)
            return event["t"].get<double>();
    }
    return NAN;
}

// Stalls of the feed itself from a reference time on: a cycle every 80 ms at
// 25 fps; one that starts 100 ms or more after the last can end in a loss that
// really happened (its last piece comes 70 ms after its first).
std::size_t feed_stalls(const std::vector<MtcFeeder::Cycle>& cycles, double from_ref_ms) {
    std::size_t stalls = 0;
    for (std::size_t i = 1; i < cycles.size(); ++i) {
        if (cycles[i].piece0_ref_ms >= from_ref_ms &&
            cycles[i].piece0_ref_ms - cycles[i - 1].piece0_ref_ms >= 100.0)
            ++stalls;
    }
    return stalls;
}

// The authority drops the connection and refuses the next attempt while the
// MTC never stops. What queued up meanwhile is not asserted as current on
// the connection that follows, and no loss is invented while it drains.
TEST(ConsumeSession, AfterAnOutageTheNewConnectionAssertsCurrentTimecode) {
    const json script = {
        {"connections",
         json::array({{{"actions", json::array({{{"after_frames", 2}, {"delay_s", 0.3}, {"do", "drop"}}})}},
                      {{"status", 503}},
                      json::object()})}};
    AuthorityPeer peer(script);
    auto clock = std::make_shared<TestClock>();
    ConsumeSessionRun run(config_for(peer, "film"), clock);
    MtcFeeder feeder(run, kStart);
    ASSERT_TRUE(wait_for_type(peer, 0, "source_timeline_start", 1));
    ASSERT_TRUE(wait_for_type(peer, 2, "source_timeline_start", 1, 20s));

    const auto start = of_type(peer, 2, "source_timeline_start")[0];
    const double observed_at = start["source_observed_at_brenovalt_reference_time_ms"].get<double>();
    const double age_s = seen_at(peer, 2, "source_timeline_start") - clock->monotonic_s_at(observed_at);
    // A quarter-frame cycle takes 70 ms to arrive; the outage lasted 3 s.
    EXPECT_LT(age_s, 0.5) << "the start names an observation from before the reconnection";

    std::this_thread::sleep_for(2s);
    const auto stops = of_type(peer, 2, "source_timeline_stop").size();
    feeder.halt();
    EXPECT_LE(stops, feed_stalls(feeder.cycles(), observed_at)) << "a loss the MTC did not have";
    EXPECT_TRUE(run.stop());
}

// A reference clock that the test moves, always locked.
class SteppedClock final : public bv_gateway_runtime::RefClock {
public:
    [[nodiscard]] std::optional<double> now_ref_ms() const noexcept override { return now_.load(); }
    [[nodiscard]] bv_gateway_core::SourceClock source_clock() const override {
        return {0.0, 0.0, 0, bv_gateway_core::ClockLockState::Locked};
    }
    [[nodiscard]] bool freq_from_seed() const override { return false; }
    void stop() override {}
    void set(double ms) { now_.store(ms); }

private:
    std::atomic<double> now_{1'000'000.0};
};

// MTC at 25 fps stamped on the stepped clock, handed over as an input does:
// each quarter frame is queued, and the input vouches that it heard the
// source up to its stamp, then the clock moves to its stamp, so whenever the
// session reads the clock every piece stamped up to then is already waiting.
// Whatever the scheduling of this thread, the stream has no gap in reference
// time. With a hand-over lag, the clock moves `lag_ms` past a piece's stamp
// before the piece is handed over, as when the input's thread is held up.
class SteppedMtc {
public:
    SteppedMtc(SteppedClock& clock, bv_gateway_runtime::midi::MidiInChannel::Sender sender,
               double lag_ms = 0.0)
        : clock_(clock), sender_(std::move(sender)), lag_ms_(lag_ms) {}

    void pieces(int count) {
        for (int i = 0; i < count; ++i) {
            if (lag_ms_ > 0.0) clock_.set(at_ms_ + lag_ms_);
            ASSERT_TRUE(sender_.try_send({{0xF1, encoder_.next()}, at_ms_}));
            sender_.heard_through(at_ms_, at_ms_ + lag_ms_);
            if (lag_ms_ == 0.0) clock_.set(at_ms_);
            at_ms_ += 10.0;
            std::this_thread::sleep_for(10ms);
        }
    }
    // The source falls silent for `ms`, and the input hears it.
    void silence(double ms) {
        const double until = at_ms_ - 10.0 + ms;
        sender_.heard_through(until, until);
        clock_.set(until);
    }
    // The stamp and the timecode of the next piece (piece 0 between cycles).
    [[nodiscard]] double at_ms() const { return at_ms_; }
    [[nodiscard]] Timecode timecode() const { return encoder_.current; }

private:
    SteppedClock& clock_;
    bv_gateway_runtime::midi::MidiInChannel::Sender sender_;
    brenovalt_mtc::QfEncoder encoder_{kStart, 0};
    double lag_ms_;
    double at_ms_ = 1'000'000.0;
};

// A lock starts a timeline named by the observation's own time and position;
// silence is judged on the tick, with no input to prompt it, once the
// reference time has moved on by less than a second. On the stepped clock the
// stream is regular and the silence exact however the threads are scheduled.
TEST(ConsumeSession, LockStartsATimelineAndSilenceStopsIt) {
    AuthorityPeer peer(json{{"connections", json::array({json::object()})}});
    auto clock = std::make_shared<SteppedClock>();
    auto [sender, receiver] = bv_gateway_runtime::midi::MidiInChannel::make(4096);
    ConsumeSessionRun run(config_for(peer, "film", 2000.0), clock,
                          bv_gateway_runtime::consume::ObsSource::midi(std::move(receiver)));
    ASSERT_TRUE(wait_for_type(peer, 0, "source_session_start", 1));
    const auto start_message = of_type(peer, 0, "source_session_start")[0];
    EXPECT_EQ(start_message["capabilities"], json::array({"commanded_media_mapping"}));
    EXPECT_FALSE(start_message.contains("legs"));

    SteppedMtc mtc(*clock, std::move(sender));
    std::vector<std::pair<double, Timecode>> cycles;  // piece 0's stamp, the cycle's timecode
    for (int cycle = 0; cycle < 200 && of_type(peer, 0, "source_timeline_start").empty(); ++cycle) {
        cycles.emplace_back(mtc.at_ms(), mtc.timecode());
        mtc.pieces(8);
    }
    ASSERT_TRUE(wait_for_type(peer, 0, "source_timeline_start", 1));
    const auto start = of_type(peer, 0, "source_timeline_start")[0];
    EXPECT_EQ(start["reason"], "media_change");
    EXPECT_EQ(start["media"]["media_id"], "film");
    // The time of a cycle's piece 0 and that cycle's position, less the offset.
    const auto observed_at = start["source_observed_at_brenovalt_reference_time_ms"].get<double>();
    const auto named = std::find_if(cycles.begin(), cycles.end(),
                                    [&](const auto& cycle) { return cycle.first == observed_at; });
    ASSERT_NE(named, cycles.end()) << observed_at << " is no cycle's piece 0";
    EXPECT_EQ(start["timeline_position_ms"].get<double>(), named->second.to_position_ms() - 2000.0);

    // The clock stands at the last piece's stamp: nothing has been silent yet.
    EXPECT_TRUE(of_type(peer, 0, "source_timeline_stop").empty());
    mtc.silence(999.0);
    ASSERT_TRUE(wait_for_type(peer, 0, "source_timeline_stop", 1));
    EXPECT_EQ(of_type(peer, 0, "source_timeline_stop")[0]["reason"], "source_lost");
    EXPECT_TRUE(run.stop());
}

// On the stepped clock the stream never stalls into a loss, so the request
// always meets the held timeline.
TEST(ConsumeSession, ResyncSendsAHeartbeatThenReasserts) {
    const json script = {
        {"connections",
         json::array({{{"actions", json::array({{{"after_frames", 2},
                                                 {"delay_s", 0.3},
                                                 {"send", R"({"type":"source_resync_request"})"}}})}}})}};
    AuthorityPeer peer(script);
    test_support::LogCapture log(spdlog::level::info);
    auto clock = std::make_shared<SteppedClock>();
    auto [sender, receiver] = bv_gateway_runtime::midi::MidiInChannel::make(4096);
    ConsumeSessionRun run(config_for(peer, "film"), clock,
                          bv_gateway_runtime::consume::ObsSource::midi(std::move(receiver)));
    SteppedMtc mtc(*clock, std::move(sender));
    // Frames: 1 session start, 2 the timeline start; then the request.
    for (int cycle = 0; cycle < 200 && of_type(peer, 0, "source_timeline_start").size() < 2; ++cycle)
        mtc.pieces(8);
    ASSERT_TRUE(wait_for_type(peer, 0, "source_timeline_start", 2));
    const auto messages = peer.messages(0);
    EXPECT_TRUE(run.stop());
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[2]["type"], "source_heartbeat");
    EXPECT_EQ(messages[2].value("active_source_timeline_instance_id", json()),
              messages[1].value("source_timeline_instance_id", json()));
    EXPECT_EQ(messages[3]["type"], "source_timeline_start");
    EXPECT_EQ(messages[3].value("reason", json()), "media_change")
        << "a re-assertion names a jump only when one is held";
    EXPECT_NE(messages[3].value("source_timeline_instance_id", json()),
              messages[1].value("source_timeline_instance_id", json()));
    EXPECT_NE(log.all_text().find("resync requested (None)"), std::string::npos);
}

// The loop is held up (here at the engine lock) well past the loss window
// while the MTC keeps coming: when it runs again, the queued timecode is the
// evidence that the input never stopped.
TEST(ConsumeSession, ALoopHeldUpJudgesLossOnlyAfterTakingInWhatQueued) {
    AuthorityPeer peer(json{{"connections", json::array({json::object()})}});
    auto clock = std::make_shared<SteppedClock>();
    auto [sender, receiver] = bv_gateway_runtime::midi::MidiInChannel::make(4096);
    ConsumeSessionRun run(config_for(peer, "film"), clock,
                          bv_gateway_runtime::consume::ObsSource::midi(std::move(receiver)));
    SteppedMtc mtc(*clock, std::move(sender));
    for (int cycle = 0; cycle < 200 && of_type(peer, 0, "source_timeline_start").empty(); ++cycle)
        mtc.pieces(8);
    ASSERT_EQ(of_type(peer, 0, "source_timeline_start").size(), 1u);

    for (int round = 0; round < 3; ++round) {
        {
            auto held = run.engine()->lock();
            mtc.pieces(60);  // 600 ms, six loss windows
        }
        mtc.pieces(40);
    }
    EXPECT_TRUE(of_type(peer, 0, "source_timeline_stop").empty());

    mtc.silence(1000.0);
    EXPECT_TRUE(wait_for_type(peer, 0, "source_timeline_stop", 1)) << "a real silence is still a loss";
    EXPECT_TRUE(run.stop());
}

// The input hands every quarter frame over 120 ms after it arrived (a busy
// machine holding up its thread), so by the time the loop looks, the newest
// complete timecode is always older than the loss window (180 ms at 25 fps)
// measured from now. The stream never stopped: no stop, however long it runs;
// a real silence is still a loss.
TEST(ConsumeSession, MtcHandedOverLateIsNotLost) {
    AuthorityPeer peer(json{{"connections", json::array({json::object()})}});
    auto clock = std::make_shared<SteppedClock>();
    auto [sender, receiver] = bv_gateway_runtime::midi::MidiInChannel::make(4096);
    ConsumeSessionRun run(config_for(peer, "film"), clock,
                          bv_gateway_runtime::consume::ObsSource::midi(std::move(receiver)));
    SteppedMtc mtc(*clock, std::move(sender), 120.0);
    for (int cycle = 0; cycle < 200 && of_type(peer, 0, "source_timeline_start").empty(); ++cycle)
        mtc.pieces(8);
    ASSERT_EQ(of_type(peer, 0, "source_timeline_start").size(), 1u);

    mtc.pieces(300);  // 3 s: some 30 ticks
    EXPECT_TRUE(of_type(peer, 0, "source_timeline_stop").empty());

    mtc.silence(1000.0);
    EXPECT_TRUE(wait_for_type(peer, 0, "source_timeline_stop", 1)) << "a real silence is still a loss";
    EXPECT_EQ(of_type(peer, 0, "source_timeline_start").size(), 1u);
    EXPECT_TRUE(run.stop());
}

// A JACK MIDI input on the stepped clock: its process cycles, every 256
// frames at 48 kHz, carry a 25 fps MTC stream (each piece in the first cycle
// after it was sent, dated from that cycle's waking) and vouch for what they
// saw; its hand-over passes on what they queued, unless the test holds it.
// JACK's clock is the stepped clock, in microseconds.
// Hands what a stepped input hears to the consume session's channel, dated
// on the stepped clock.
struct SteppedReceiver final : port_layer::InputReceiver {
    SteppedReceiver(SteppedClock& clock, bv_gateway_runtime::midi::MidiInChannel::Sender sender)
        : clock(clock), sender(std::move(sender)) {}
    [[nodiscard]] std::optional<double> now_ms() const override { return clock.now_ref_ms(); }
    void message(std::span<const std::uint8_t> bytes, double at_ms) override {
        sender.try_send({std::vector<std::uint8_t>(bytes.begin(), bytes.end()), at_ms});
    }
    void heard(double through_ms, double looked_ms) override { sender.heard_through(through_ms, looked_ms); }
    void unheard(double from_ms, double to_ms) override { sender.unheard(from_ms, to_ms); }
    SteppedClock& clock;
    bv_gateway_runtime::midi::MidiInChannel::Sender sender;
};

class SteppedJackInput {
public:
    static constexpr double kPeriodMs = 256.0 * 1000.0 / 48000.0;

    SteppedJackInput(SteppedClock& clock, bv_gateway_runtime::midi::MidiInChannel::Sender sender)
        : clock_(clock), receiver_(clock, std::move(sender)), queue_(1 << 16), cycles_(queue_) {}

    // Runs the cycles for `ms` of reference time, in about as much real
    // time; the hand-over passes on what they queue only when `hand_over`.
    void run(double ms, bool hand_over = true) {
        const double until = now_ms_ + ms;
        while (now_ms_ < until) {
            now_ms_ += kPeriodMs;
            clock_.set(now_ms_);
            const auto woke = static_cast<std::uint64_t>(now_ms_ * 1000.0);
            cycles_.begin(woke, static_cast<std::uint64_t>(kPeriodMs * 1000.0));
            if (sending_ && next_piece_ms_ <= now_ms_) {
                const std::array<std::uint8_t, 2> piece{0xF1, encoder_.next()};
                cycles_.message(woke, piece);
                last_sent_ms_ = next_piece_ms_;
                next_piece_ms_ += 10.0;
            }
            cycles_.end(woke + 50, frame_++);
            if (hand_over)
                port_layer::hand_over(queue_, port_layer::ClockPair{0.0}, now_ms_, receiver_, scratch_);
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int>(kPeriodMs * 1000.0)));
        }
    }
    void halt_mtc() { sending_ = false; }
    // When the last piece of MTC was sent.
    [[nodiscard]] double last_sent_ms() const { return last_sent_ms_; }

private:
    SteppedClock& clock_;
    SteppedReceiver receiver_;
    port_layer::ByteRing queue_;
    port_layer::IncomingCycles cycles_;
    std::vector<std::uint8_t> scratch_;
    brenovalt_mtc::QfEncoder encoder_{kStart, 0};
    double now_ms_ = 1'000'000.0;
    double next_piece_ms_ = 1'000'000.0;
    double last_sent_ms_ = 0.0;
    bool sending_ = true;
    std::uint32_t frame_ = 0;
};

// The input's cycles keep carrying MTC while its hand-over, the consume
// loop, or both, are held up for 300 ms to a second: the MTC never stopped,
// so there is no stop. When the MTC does stop, it is a loss, once the loss
// window (180 ms at 25 fps after the last whole timecode began) has passed.
TEST(ConsumeSession, AStarvedHandOverOrLoopInventsNoLoss) {
    test_support::LogCapture log(spdlog::level::debug);
    AuthorityPeer peer(json{{"connections", json::array({json::object()})}});
    auto clock = std::make_shared<SteppedClock>();
    auto [sender, receiver] = bv_gateway_runtime::midi::MidiInChannel::make(4096);
    ConsumeSessionRun run(config_for(peer, "film"), clock,
                          bv_gateway_runtime::consume::ObsSource::midi(std::move(receiver)));
    SteppedJackInput input(*clock, std::move(sender));
    for (int i = 0; i < 100 && of_type(peer, 0, "source_timeline_start").empty(); ++i)
        input.run(100.0);
    ASSERT_EQ(of_type(peer, 0, "source_timeline_start").size(), 1u);

    struct Starve {
        const char* what;
        double ms;
        bool hand_over;
        bool loop;
    };
    for (const Starve starve :
         {Starve{"hand-over", 300.0, true, false}, Starve{"loop", 600.0, false, true},
          Starve{"both", 1000.0, true, true}, Starve{"hand-over", 1000.0, true, false}}) {
        SCOPED_TRACE(testing::Message() << starve.what << " " << starve.ms);
        if (starve.loop) {
            auto held = run.engine()->lock();
            input.run(starve.ms, !starve.hand_over);
        } else {
            input.run(starve.ms, !starve.hand_over);
        }
        input.run(300.0);
        EXPECT_TRUE(of_type(peer, 0, "source_timeline_stop").empty());
    }

    // A hand-over held up for more than half a second is told once when that
    // begins and once when it ends.
    const auto text = log.all_text();
    const auto held_up =
        text.find("warning bv_gateway_runtime::consume: the input has handed nothing over for");
    EXPECT_NE(held_up, std::string::npos) << text;
    EXPECT_NE(text.find("info bv_gateway_runtime::consume: the input caught up after", held_up),
              std::string::npos)
        << text;

    input.halt_mtc();
    input.run(600.0);
    ASSERT_TRUE(wait_for_type(peer, 0, "source_timeline_stop", 1)) << "a real silence is still a loss";
    EXPECT_EQ(of_type(peer, 0, "source_timeline_start").size(), 1u);
    EXPECT_TRUE(run.stop());
    // The loss is judged no sooner than the window of the last whole
    // timecode says, and its evidence is logged.
    double judged = 0.0;
    double now = 0.0;
    double newest = 0.0;
    for (const auto& line : log.lines()) {
        std::sscanf(
            line.text.c_str(),
            "source judged silent at %lf (now %lf): last timecode %*f, running at %*f, newest stamp taken "
            "in %lf",
            &judged, &now, &newest);
    }
    ASSERT_GT(judged, 0.0) << log.all_text();
    EXPECT_NEAR(newest, input.last_sent_ms(), SteppedJackInput::kPeriodMs)
        << "dated by the cycle that carried it";
    const int pieces_sent = static_cast<int>(std::lround((input.last_sent_ms() - 1'000'000.0) / 10.0)) + 1;
    const double deadline = 1'000'000.0 + 10.0 * (pieces_sent / 8 * 8 - 8) + 180.0;
    EXPECT_GE(judged, deadline);
    EXPECT_GE(now, judged);
}

// An ALSA sequencer input on the stepped clock: the sequencer stamps each
// piece of a 25 fps MTC stream as it reaches the port; the receive thread
// hands it over at once, unless the test holds the thread up, when the pieces
// wait in the port's queue and come together once it runs. Another thread
// looks every 50 ms whether the receive thread waits in poll() with nothing
// queued.
class SteppedSequencerInput {
public:
    SteppedSequencerInput(SteppedClock& clock, bv_gateway_runtime::midi::MidiInChannel::Sender sender)
        : clock_(clock), hearing_(std::make_shared<SteppedReceiver>(clock, std::move(sender)), [this](pid_t) {
              return queued_.empty() && !held_ ? port_layer::ReceiveThreadState::Waiting
                                               : port_layer::ReceiveThreadState::Busy;
          }) {}

    // Runs for `ms` of reference time, in about as much real time; the
    // receive thread runs only when `receiving`.
    void run(double ms, bool receiving = true) {
        held_ = !receiving;
        const double until = now_ms_ + ms;
        while (now_ms_ < until) {
            now_ms_ += 1.0;
            clock_.set(now_ms_);
            if (sending_ && next_piece_ms_ <= now_ms_) {
                queued_.push_back({encoder_.next(), next_piece_ms_});
                last_sent_ms_ = next_piece_ms_;
                next_piece_ms_ += 10.0;
            }
            if (receiving) {
                for (const auto& [data, stamp_ms] : queued_) {
                    const std::array<std::uint8_t, 2> piece{0xF1, data};
                    hearing_.message((stamp_ms - last_stamp_ms_) / 1000.0, piece);
                    last_stamp_ms_ = stamp_ms;
                }
                queued_.clear();
            }
            if (now_ms_ >= next_look_ms_) {
                hearing_.look();
                next_look_ms_ += 50.0;
            }
            std::this_thread::sleep_for(1ms);
        }
        held_ = false;
    }
    void halt_mtc() { sending_ = false; }
    [[nodiscard]] double last_sent_ms() const { return last_sent_ms_; }

private:
    SteppedClock& clock_;
    std::vector<std::pair<std::uint8_t, double>> queued_;  // data byte, stamp
    bool held_ = false;
    port_layer::SequencerHearing hearing_;
    brenovalt_mtc::QfEncoder encoder_{kStart, 0};
    double now_ms_ = 1'000'000.0;
    double next_piece_ms_ = 1'000'000.0;
    double next_look_ms_ = 1'000'000.0;
    double last_stamp_ms_ = 1'000'000.0;
    double last_sent_ms_ = 0.0;
    bool sending_ = true;
};

// The sequencer input's receive thread is held up for 300 ms to a second
// while the MTC flows: the pieces wait in the port's queue, and the silence
// is judged only up to the last one handed over, so there is no stop. When
// the MTC does stop, the stop comes at the loss window's end.
TEST(ConsumeSession, AHeldUpSequencerInputInventsNoLoss) {
    test_support::LogCapture log(spdlog::level::debug);
    AuthorityPeer peer(json{{"connections", json::array({json::object()})}});
    auto clock = std::make_shared<SteppedClock>();
    auto [sender, receiver] = bv_gateway_runtime::midi::MidiInChannel::make(4096);
    ConsumeSessionRun run(config_for(peer, "film"), clock,
                          bv_gateway_runtime::consume::ObsSource::midi(std::move(receiver)));
    SteppedSequencerInput input(*clock, std::move(sender));
    for (int i = 0; i < 100 && of_type(peer, 0, "source_timeline_start").empty(); ++i)
        input.run(100.0);
    ASSERT_EQ(of_type(peer, 0, "source_timeline_start").size(), 1u);

    for (const double held_ms : {300.0, 600.0, 1000.0}) {
        SCOPED_TRACE(testing::Message() << "held up " << held_ms << " ms");
        input.run(held_ms, false);
        input.run(300.0);
        EXPECT_TRUE(of_type(peer, 0, "source_timeline_stop").empty());
    }

    input.halt_mtc();
    input.run(600.0);
    ASSERT_TRUE(wait_for_type(peer, 0, "source_timeline_stop", 1)) << "a real silence is still a loss";
    EXPECT_EQ(of_type(peer, 0, "source_timeline_start").size(), 1u);
    EXPECT_TRUE(run.stop());
    double judged = 0.0;
    double now = 0.0;
    double newest = 0.0;
    for (const auto& line : log.lines()) {
        std::sscanf(
            line.text.c_str(),
            "source judged silent at %lf (now %lf): last timecode %*f, running at %*f, newest stamp taken "
            "in %lf",
            &judged, &now, &newest);
    }
    ASSERT_GT(judged, 0.0) << log.all_text();
    EXPECT_NEAR(newest, input.last_sent_ms(), 0.5) << "dated by the sequencer's stamp";
    const int pieces_sent = static_cast<int>(std::lround((input.last_sent_ms() - 1'000'000.0) / 10.0)) + 1;
    const double deadline = 1'000'000.0 + 10.0 * (pieces_sent / 8 * 8 - 8) + 180.0;
    EXPECT_GE(judged, deadline);
    EXPECT_LE(now, deadline + 250.0) << "the looks vouch for the silence while the thread waits";
}

// The server's cycles are held up for 55 ms before piece 5 of a timecode, so
// pieces 5 to 7 are dated together, past the loss window of the timecode
// before; the loop looks while piece 7 is still to come. The quarter frames
// never stopped: no stop. A real silence is still a loss.
TEST(ConsumeSession, ATimecodeWhosePiecesComeLateIsNotLost) {
    AuthorityPeer peer(json{{"connections", json::array({json::object()})}});
    auto clock = std::make_shared<SteppedClock>();
    auto [sender, receiver] = bv_gateway_runtime::midi::MidiInChannel::make(4096);
    ConsumeSessionRun run(config_for(peer, "film"), clock,
                          bv_gateway_runtime::consume::ObsSource::midi(std::move(receiver)));
    brenovalt_mtc::QfEncoder encoder{kStart, 0};
    double nominal_ms = 1'000'000.0;  // the time of the next piece, had nothing held it up
    auto piece = [&](double stamp_ms) {
        ASSERT_TRUE(sender.try_send({{0xF1, encoder.next()}, stamp_ms}));
        clock->set(std::max(stamp_ms, nominal_ms));
        nominal_ms += 10.0;
        std::this_thread::sleep_for(10ms);
    };
    for (int cycle = 0; cycle < 200 && of_type(peer, 0, "source_timeline_start").empty(); ++cycle) {
        for (int k = 0; k < 8; ++k)
            piece(nominal_ms);
    }
    ASSERT_EQ(of_type(peer, 0, "source_timeline_start").size(), 1u);

    for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < 5; ++k)
            piece(nominal_ms);
        const double held_until = nominal_ms + 55.0;
        piece(held_until);
        piece(held_until);
        std::this_thread::sleep_for(300ms);  // the loop looks, more than once
        piece(held_until);
        for (int k = 0; k < 24; ++k)
            piece(nominal_ms);
    }
    EXPECT_TRUE(of_type(peer, 0, "source_timeline_stop").empty());

    clock->set(nominal_ms + 1000.0);
    EXPECT_TRUE(wait_for_type(peer, 0, "source_timeline_stop", 1)) << "a real silence is still a loss";
    EXPECT_EQ(of_type(peer, 0, "source_timeline_start").size(), 1u);
    EXPECT_TRUE(run.stop());
}

// Steady MTC while every core is kept busy: the only losses allowed are those
// of the feed itself stalling past the loss window.
TEST(ConsumeSession, SteadyTimecodeOnABusyMachineIsNotLost) {
    AuthorityPeer peer(json{{"connections", json::array({json::object()})}});
    ConsumeSessionRun run(config_for(peer, "film"), std::make_shared<TestClock>());
    MtcFeeder feeder(run, kStart);
    ASSERT_TRUE(wait_for_type(peer, 0, "source_timeline_start", 1));

    std::atomic<bool> done{false};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
        load.emplace_back([&done] {
            volatile std::uint64_t spin = 0;
            while (!done.load(std::memory_order_relaxed))
                spin = spin + 1;
        });
    }
    std::this_thread::sleep_for(6s);
    done.store(true);
    for (auto& thread : load)
        thread.join();
    const auto stops = of_type(peer, 0, "source_timeline_stop").size();
    feeder.halt();

    const auto stalls = feed_stalls(feeder.cycles(), 0.0);
    EXPECT_LE(stops, stalls) << stalls << " stalls of the feed itself";
    EXPECT_TRUE(run.stop());
}

}  // namespace
