// The engine against real loopback servers: our WebTransport test server and
// the independent WebSocket peer. Deadlines are generous (a loaded machine
// may be slow); nothing asserts tight wall-clock timing.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "bvtime_sync/sync/engine.hpp"
#include "bvtime_sync/transport/native_wt.hpp"
#include "bvtime_sync/transport/udp_sender.hpp"
#include "sync_test_support/engine_sim.hpp"
#include "sync_test_support/free_udp_port.hpp"
#include "common_test_support/log_capture.hpp"
#include "sync_test_support/test_certificates.hpp"
#include "sync_test_support/ws_time_peer.hpp"
#include "sync_test_support/wt_test_server.hpp"

namespace {

using namespace std::chrono_literals;
using bvtime_sync::Endpoint;
using bvtime_sync::EnginePhase;
using test_support::count_of;
using test_support::WtServerKnobs;
using test_support::WtTestServer;
using Clock = std::chrono::steady_clock;

// 37.2 ms, the lead the test servers' clocks are given over the host's. The tests compare measured
// offsets with it.
constexpr std::int64_t kServiceOffsetNs = 37'200'000;

// The offset is set here over whatever the caller passed, so the other knobs are the caller's to
// choose. The server shows the self-signed certificate, which clients accept only because
// loopback_config turns verification off.
std::unique_ptr<WtTestServer> wt_server(WtServerKnobs knobs = {}) {
    knobs.clock_offset_ns = kServiceOffsetNs;
    const auto& certs = test_support::test_certificates();
    return std::make_unique<WtTestServer>(certs.self_cert, certs.self_key, knobs);
}

// A URL whose UDP port nobody serves.
std::string unserved_wt_url() {
    return "https://127.0.0.1:" + std::to_string(test_support::free_udp_port()) + "/ping";
}

// Certificate checks are skipped because the WebTransport test server's certificate is signed by
// nobody but itself. The endpoints are taken as given, so a test decides groups and transports.
bvtime_sync::SyncConfig loopback_config(std::vector<Endpoint> endpoints) {
    bvtime_sync::SyncConfig config;
    config.hosts = {.apex = "127.0.0.1", .further = "", .fallback = "localhost"};
    config.endpoints = std::move(endpoints);
    config.skip_cert_verify = true;
    return config;
}

// The engine on the operating system's clocks and transports, driven by
// this thread between checks.
class LoopbackEngine {
public:
    // Sets the run up but does not advance it: handlers run just while run_until or
    // cancel_and_wait drives io_. The completion handler therefore runs on the test's own thread,
    // and the flags it sets need no lock.
    explicit LoopbackEngine(bvtime_sync::SyncConfig config,
                            std::shared_ptr<bvtime_sync::EngineEnvironment> env = nullptr)
        : engine_(std::move(config), std::move(env)) {
        boost::asio::co_spawn(boost::asio::make_strand(io_), engine_.run([this](bvtime_sync::ClockUpdate u) {
            updates_.push_back(std::move(u));
        }),
                              [this](std::exception_ptr e) {
                                  // An exception that ends the run is kept here so that run_until
                                  // can throw it on the test's thread.
                                  failure_ = e;
                                  finished_ = true;
                              });
    }
    ~LoopbackEngine() {
        // The run's callbacks use this object, so it is asked to stop and then driven, for up to
        // 10 s, until it has finished.
        engine_.cancel_handle().cancel();
        (void)run_until([this] { return finished_; }, 10s);
    }

    // Drives the engine in slices of 20 ms and checks the condition between them, on this thread.
    // A condition may therefore be noticed a slice late, and one that holds for less than a slice
    // can be missed.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (!done()) {
            // Once the run has ended nothing more will change the engine's state, so there is no
            // point in waiting for the limit. The condition is asked one last time and its answer
            // returned.
            if (finished_ || Clock::now() >= end) return done();
            io_.run_for(20ms);
        }
        if (failure_) std::rethrow_exception(failure_);
        return true;
    }
    // Wall milliseconds from the cancel until the run has returned.
    double cancel_and_wait() {
        // Handles one event at a time instead of a 20 ms slice, so that the end is noticed right
        // after the handler that brings it and the measured time stays exact. It gives up after 10
        // s, so callers check finished() as well.
        const auto cancelled = Clock::now();
        engine_.cancel_handle().cancel();
        while (!finished_ && Clock::now() - cancelled < 10s)
            io_.run_one_for(10ms);
        return std::chrono::duration<double, std::milli>(Clock::now() - cancelled).count();
    }
    bvtime_sync::SyncEngine& engine() { return engine_; }
    const std::vector<bvtime_sync::ClockUpdate>& updates() const { return updates_; }
    bool finished() const { return finished_; }

private:
    // Declared before the engine, so it is constructed earlier and destroyed later.
    boost::asio::io_context io_;
    bvtime_sync::SyncEngine engine_;
    // Updates in the order in which the run handed them out; back() is the latest.
    std::vector<bvtime_sync::ClockUpdate> updates_;
    bool finished_ = false;
    // Null unless the run ended with an exception.
    std::exception_ptr failure_;
};

bool monitoring(LoopbackEngine& e) {
    return e.engine().phase() == EnginePhase::Monitoring;
}

// The endpoint offers both transports and both are up, so WebTransport must win. The server and
// the engine share the host's clock, which makes the 37.2 ms given to the server the whole
// expected offset.
TEST(SyncEngineLoopbackTest, ConnectsOverWebTransportAndLocksOnTheServicesClock) {
    test_support::LogCapture capture(spdlog::level::info);
    auto server = wt_server();
    test_support::WsTimePeer websocket;
    LoopbackEngine e(
        loopback_config({Endpoint{.id = "local", .wt = server->url(), .ws = websocket.url(), .group = 0}}));
    // Waits for a second update, so that the run is past its first publish when the values are
    // compared.
    ASSERT_TRUE(e.run_until([&] { return monitoring(e) && e.updates().size() >= 2; }, 30s))
        << capture.all_text();
    const std::string log = capture.all_text();
    EXPECT_NE(log.find("info bvtime_sync::sync: Connecting WebTransport to " + server->url()),
              std::string::npos);
    EXPECT_NE(log.find("info bvtime_sync::sync: WebTransport connected"), std::string::npos);
    EXPECT_NE(log.find("info bvtime_sync::sync: Connected: endpoint 'local' via WebTransport (rank 0)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("info bvtime_sync::sync: Lock achieved (initial connect): "), std::string::npos);
    EXPECT_EQ(e.engine().active_kind(), bvtime_sync::TransportKind::WebTransport);
    EXPECT_NEAR(e.updates().back().offset_ms, 37.2, 2.0);
    EXPECT_EQ(e.updates().back().region, "tst");
    const auto reference = e.engine().clock().synced_now_predicted_ns();
    const auto wall = bvtime_sync::platform::system_time_source()->realtime_ns();
    // The two clocks are read one after the other, so the 5 ms tolerance also has to cover the
    // time between the reads.
    EXPECT_NEAR(static_cast<double>(reference - wall), static_cast<double>(kServiceOffsetNs), 5e6);
}

// The endpoint's WebTransport URL leads to a port without a server, so the lock can only come over
// the WebSocket URL of the same endpoint, which keeps rank 0.
TEST(SyncEngineLoopbackTest, FallsBackToWebSocketWhenWebTransportIsDown) {
    test_support::LogCapture capture(spdlog::level::debug);
    test_support::WsTimePeer websocket(nlohmann::json{{"offset_ns", kServiceOffsetNs}});
    LoopbackEngine e(loopback_config(
        {Endpoint{.id = "local", .wt = unserved_wt_url(), .ws = websocket.url(), .group = 0}}));
    ASSERT_TRUE(e.run_until([&] { return monitoring(e); }, 30s)) << capture.all_text();
    const std::string log = capture.all_text();
    EXPECT_NE(log.find("info bvtime_sync::sync: Connected: endpoint 'local' via WebSocket (rank 0)"),
              std::string::npos)
        << log;
    // Either message is right. It depends on whether the WebTransport attempt has already failed
    // or is still waiting when the fallback starts.
    EXPECT_TRUE(log.find("WebTransport slow to connect; racing WebSocket fallback") != std::string::npos ||
                log.find("falling back to WebSocket") != std::string::npos)
        << log;
    EXPECT_EQ(e.engine().active_kind(), bvtime_sync::TransportKind::WebSocket);
    EXPECT_NEAR(e.engine().current_update().offset_ms, 37.2, 2.0);
}

// The endpoints lie in different groups, and each offers one transport, so a change of endpoint is
// also a change from WebTransport to WebSocket.
TEST(SyncEngineLoopbackTest, ReRacesToTheNextEndpointWhenTheServerDies) {
    test_support::LogCapture capture(spdlog::level::info);
    auto server = wt_server();
    test_support::WsTimePeer websocket(nlohmann::json{{"offset_ns", kServiceOffsetNs}});
    LoopbackEngine e(loopback_config({Endpoint{.id = "wt", .wt = server->url(), .group = 0},
                                      Endpoint{.id = "ws", .ws = websocket.url(), .group = 1}}));
    ASSERT_TRUE(e.run_until([&] { return monitoring(e); }, 30s)) << capture.all_text();
    ASSERT_EQ(e.engine().active_endpoint_id(), "wt");
    // A monitoring round (10 pings) proves the connection.
    const std::uint64_t calibrated = server->pings_received();
    ASSERT_TRUE(e.run_until([&] { return server->pings_received() >= calibrated + 10; }, 30s)) << capture.all_text();
    // The server closes the session at the next ping and refuses new ones.
    WtServerKnobs dying = server->knobs();
    // The death ends the session in use and the 503 turns away the reconnect; without the latter
    // the better endpoint could win the re-race. The copy of the current knobs keeps the clock
    // offset.
    dying.death = WtServerKnobs::Death::CloseConnection;
    dying.die_at_ping = server->pings_received() + 1;
    dying.connect_status = 503;
    server->set_knobs(dying);
    ASSERT_TRUE(e.run_until([&] { return e.engine().active_endpoint_id() == "ws" && monitoring(e); }, 60s))
        << capture.all_text();
    const std::string log = capture.all_text();
    // Losing the connection may be noticed directly or by way of unanswered rounds, so either log
    // line will do.
    EXPECT_TRUE(log.find("Transport lost (connection closed); re-racing all endpoints") !=
                    std::string::npos ||
                log.find("Re-race trigger: ") != std::string::npos)
        << log;
    EXPECT_NE(log.find("info bvtime_sync::sync: Connected: endpoint 'ws' via WebSocket (rank 1)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Lock achieved (re-race)"), std::string::npos) << log;
    // The engine now sits on group 1 while group 0 is configured, so it has to keep looking for a
    // way back.
    EXPECT_TRUE(e.engine().upgrade_wanted());
}

// The better server refuses sessions at first, which forces the start on the WebSocket endpoint of
// group 1.
TEST(SyncEngineLoopbackTest, UpgradesToTheBetterGroupOnceItComesUp) {
    test_support::LogCapture capture(spdlog::level::info);
    WtServerKnobs refusing;
    refusing.connect_status = 503;
    auto server = wt_server(refusing);
    test_support::WsTimePeer websocket(nlohmann::json{{"offset_ns", kServiceOffsetNs}});
    LoopbackEngine e(loopback_config({Endpoint{.id = "wt", .wt = server->url(), .group = 0},
                                      Endpoint{.id = "ws", .ws = websocket.url(), .group = 1}}));
    ASSERT_TRUE(e.run_until([&] { return monitoring(e); }, 30s)) << capture.all_text();
    ASSERT_EQ(e.engine().active_endpoint_id(), "ws");
    WtServerKnobs up = server->knobs();
    // Accepting sessions is the only change. Nothing tells the engine, which has to find out
    // through its own probes.
    up.connect_status = 200;
    server->set_knobs(up);
    // The first probe is due 2.5 s into monitoring, at a 2 s round.
    ASSERT_TRUE(e.run_until([&] { return e.engine().active_endpoint_id() == "wt" && monitoring(e); }, 60s))
        << capture.all_text();
    const std::string log = capture.all_text();
    // The candidate has to prove a lock before the engine leaves the connection in use.
    EXPECT_NE(
        log.find("info bvtime_sync::sync: Upgrade: endpoint 'wt' proved a lock via WebTransport; switching"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Lock achieved (upgrade re-baseline)"), std::string::npos) << log;
    // With the best group in use there is nothing left to upgrade to.
    EXPECT_FALSE(e.engine().upgrade_wanted());
    EXPECT_EQ(e.engine().active_kind(), bvtime_sync::TransportKind::WebTransport);
}

// Cancels during the pause between monitoring rounds, when the engine is asleep and the cancel has
// to wake it.
TEST(SyncEngineLoopbackTest, ExitsPromptlyOnCancel) {
    test_support::LogCapture capture(spdlog::level::info);
    auto server = wt_server();
    LoopbackEngine e(loopback_config({Endpoint{.id = "local", .wt = server->url(), .group = 0}}));
    ASSERT_TRUE(e.run_until([&] { return monitoring(e); }, 30s)) << capture.all_text();
    (void)e.run_until([] { return false; }, 500ms);  // into the monitoring pause
    const double took_ms = e.cancel_and_wait();
    // Asserted first, because a run that did not end would return from the wait with a time of
    // about 10 s.
    ASSERT_TRUE(e.finished());
    std::printf("cancel to exit: %.1f ms wall\n", took_ms);
    // 150 ms by design; the slack is for a loaded machine.
    EXPECT_LT(took_ms, 150.0 + 850.0);
    // The run publishes one last update on its way out, so listeners see that it is idle.
    EXPECT_EQ(e.updates().back().phase, EnginePhase::Idle);
    EXPECT_NE(capture.all_text().find("engine cancelled; exiting run loop"), std::string::npos);
}

// The operating system's environment whose WebTransport packets go through a
// sender that refuses the handshake's second packet and every 20th after it,
// as a firewall rule dropping 5% of outgoing UDP does (EPERM).
class RefusingEnvironment final : public bvtime_sync::EngineEnvironment {
public:
    // Time, sleep, WebSocket connects and jitter seeds go straight to the system's environment;
    // only WebTransport connects differ.
    std::shared_ptr<const bvtime_sync::platform::TimeSource> time_source() const override {
        return system_->time_source();
    }
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
        return system_->sleep(duration);
    }
    boost::asio::awaitable<bvtime_sync::ConnectOutcome> connect_wt(std::string url, bool skip_cert_verify,
                                                                   std::chrono::milliseconds timeout) override {
        // The sender holds its own share of the counters, so they stay valid for as long as the
        // connection keeps it. Numbering also carries on across connects: a second connection does
        // not start again at packet 1.
        auto sender = [counts = counts_](int socket, std::span<const std::uint8_t> packet) -> std::error_code {
            const unsigned n = ++counts->sent;
            // Packets are numbered from 1, so 2, 20, 40, 60 and so on are refused. A refused
            // packet is not passed on, but it still uses up its number.
            if (n == 2 || n % 20 == 0) {
                ++counts->refused;
                return {EPERM, std::generic_category()};
            }
            return bvtime_sync::send_udp(socket, packet);
        };
        // The same connect as for any WebTransport client, with the sender above put in place of
        // the plain UDP send.
        auto connected = co_await bvtime_sync::NativeWebTransport::connect(std::move(url), skip_cert_verify,
                                                                           timeout, time_source(), sender);
        // A failed connect is handed on as the outcome's error for the engine to deal with.
        if (!connected) co_return std::move(connected).error();
        co_return bvtime_sync::EngineTransport(bvtime_sync::ActiveTransport(std::move(connected).value()));
    }
    boost::asio::awaitable<bvtime_sync::ConnectOutcome> connect_ws(std::string url,
                                                                   std::chrono::milliseconds timeout) override {
        return system_->connect_ws(std::move(url), timeout);
    }
    std::uint64_t draw_jitter_seed() override { return system_->draw_jitter_seed(); }

    unsigned refused() const { return counts_->refused; }

private:
    // Atomic because packets may be sent on another thread than the one that reads the totals.
    struct Counts {
        std::atomic<unsigned> sent{0};
        std::atomic<unsigned> refused{0};
    };
    // The real environment to which the unchanged calls are passed.
    std::shared_ptr<EngineEnvironment> system_ = bvtime_sync::system_environment();
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// A refused send has to be treated like a packet lost on the way and repaired by retransmission.
// Taken for a broken connection, it would end the session during the handshake, at packet 2.
TEST(SyncEngineLoopbackTest, RefusedSendsAreLostPacketsAndTheSessionStaysUpAndLocks) {
    test_support::LogCapture capture;
    auto server = wt_server();
    auto env = std::make_shared<RefusingEnvironment>();
    LoopbackEngine e(loopback_config({Endpoint{.id = "local", .wt = server->url(), .group = 0}}), env);
    ASSERT_TRUE(e.run_until([&] { return monitoring(e) && e.engine().convergence().locked(); }, 30s))
        << capture.all_text();
    // A few monitoring rounds on the same session.
    const std::size_t updates = e.updates().size();
    // Three more updates carry the session through monitoring, where further packets are refused.
    ASSERT_TRUE(e.run_until([&] { return e.updates().size() >= updates + 3; }, 30s)) << capture.all_text();
    // Three refusals are packets 2, 20 and 40, so at least 40 packets were tried.
    EXPECT_GE(env->refused(), 3u);
    // A single session on the server's side shows that the engine did not reconnect behind a log
    // that looks quiet.
    EXPECT_EQ(server->sessions_opened(), 1u) << capture.all_text();
    EXPECT_EQ(count_of(capture.all_text(), "Transport lost"), 0u);
    EXPECT_EQ(count_of(capture.all_text(), "WebTransport failed"), 0u);
    EXPECT_NE(capture.all_text().find("debug bvtime_sync::sync: WebTransport send refused (Operation not permitted)"),
              std::string::npos);
    EXPECT_NEAR(e.engine().current_update().offset_ms, 37.2, 2.0);
}

// A server that closes every connection right after the upgrade, or after
// answering a ping or two, gets one connection per back-off step, not one
// per round trip.
TEST(SyncEngineLoopbackTest, AServerThatClosesEachConnectionEarlyIsRacedOnlyAfterTheBackOff) {
    // Closed 10 ms after the upgrade, after one answer, and after two: having had an answer must
    // not spare the connection its back-off.
    const nlohmann::json knobs[] = {
        {{"close_after_upgrade_ms", 10}},
        {{"close_after", 1}},
        {{"close_after", 2}},
    };
    for (const auto& knob : knobs) {
        SCOPED_TRACE(knob.dump());
        test_support::LogCapture capture(spdlog::level::info);
        test_support::WsTimePeer closing(knob);
        LoopbackEngine e(loopback_config({Endpoint{.id = "local", .ws = closing.url(), .group = 0}}));
        // The first early close is followed by a wait of 1000 ms and the second by 2000 ms. The
        // message for attempt 2 therefore appears once two connections have failed.
        ASSERT_TRUE(e.run_until(
            [&] { return count_of(capture.all_text(), "counts as a failed connect; re-racing in 2000ms (attempt 2)") == 1; },
            20s))
            << count_of(capture.all_text(), "Connecting WebSocket to") << " connections\n"
            << capture.all_text();
        // Two failures have to mean two connects; more would show that some came without waiting.
        EXPECT_EQ(count_of(capture.all_text(), "Connecting WebSocket to " + closing.url()), 2u);
        // This wording belongs to the loss of a proved connection, which is raced again without
        // the back-off.
        EXPECT_EQ(count_of(capture.all_text(), "re-racing all endpoints"), 0u) << capture.all_text();
    }
}

// The run closes its connection before it returns: the server hears the
// close although nothing runs the executor after the run has ended.
TEST(SyncEngineLoopbackTest, TheServerHearsTheCloseWhenTheRunEnds) {
    auto server = wt_server();
    LoopbackEngine e(loopback_config({Endpoint{.id = "local", .wt = server->url(), .group = 0}}));
    ASSERT_TRUE(e.run_until([&] { return monitoring(e); }, 30s));
    (void)e.cancel_and_wait();
    ASSERT_TRUE(e.finished());
    // Waits by sleeping and leaves the engine's executor alone, since driving it could send a
    // close that the run had failed to send in time.
    const auto end = Clock::now() + 5s;
    while (server->connections_ended() == 0 && Clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->connections_ended(), 1u);
}

}  // namespace

// A stop in the middle of an upgrade probe closes the probe's connection as
// well as the one in use.
TEST(SyncEngineLoopbackTest, BothServersHearTheCloseWhenTheRunEndsDuringAnUpgradeProbe) {
    test_support::LogCapture capture(spdlog::level::info);
    WtServerKnobs refusing;
    // Refused at first, so that the run starts on the incumbent and has a better group to probe.
    refusing.connect_status = 503;
    auto better = wt_server(refusing);
    auto incumbent = wt_server();
    LoopbackEngine e(loopback_config({Endpoint{.id = "better", .wt = better->url(), .group = 0},
                                      Endpoint{.id = "incumbent", .wt = incumbent->url(), .group = 1}}));
    ASSERT_TRUE(e.run_until([&] { return monitoring(e); }, 30s)) << capture.all_text();
    ASSERT_EQ(e.engine().active_endpoint_id(), "incumbent");
    // The candidate now accepts but never answers: its side calibration
    // lasts the probe's whole budget.
    WtServerKnobs mute = better->knobs();
    mute.connect_status = 200;
    // Sessions are accepted but pings go unanswered, so the probe stays busy long enough for the
    // stop to fall inside it.
    mute.drop_all = true;
    better->set_knobs(mute);
    // An open session together with a received ping shows that the probe has connected and is
    // calibrating.
    ASSERT_TRUE(e.run_until([&] { return better->sessions_opened() == 1 && better->pings_received() > 0; }, 60s))
        << capture.all_text();
    // The refused attempts may already have counted as ended connections, so the probe's own close
    // is measured as an increase over this value.
    const unsigned better_ended = better->connections_ended();
    const std::int32_t score = e.engine().score("better");
    (void)e.cancel_and_wait();
    ASSERT_TRUE(e.finished());
    // A probe cut short charges its candidate nothing.
    EXPECT_EQ(e.engine().score("better"), score);
    const auto end = Clock::now() + 5s;
    // Goes on until both closes have arrived or 5 s have passed; the checks below then tell which
    // one is absent.
    while ((incumbent->connections_ended() == 0 || better->connections_ended() == better_ended) &&
           Clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(incumbent->connections_ended(), 1u);
    EXPECT_EQ(better->connections_ended(), better_ended + 1);
}

// A round cut short by a stop is no dead round: every dead round counted is
// one that ran out its timeout.
TEST(SyncEngineLoopbackTest, ARoundCutShortByAStopIsNotChargedAsDead) {
    test_support::LogCapture capture(spdlog::level::debug);
    auto server = wt_server();
    LoopbackEngine e(loopback_config({Endpoint{.id = "local", .wt = server->url(), .group = 0}}));
    ASSERT_TRUE(e.run_until([&] { return monitoring(e); }, 30s)) << capture.all_text();
    WtServerKnobs mute = server->knobs();
    // From here on a monitoring round can end only by its timeout or by the stop.
    mute.drop_all = true;
    server->set_knobs(mute);
    const unsigned pings = server->pings_received();
    // A ping that reaches the muted server shows that a round is under way and will get no answer.
    ASSERT_TRUE(e.run_until([&] { return server->pings_received() > pings; }, 30s));
    const std::int32_t score = e.engine().score("local");
    (void)e.cancel_and_wait();
    ASSERT_TRUE(e.finished());
    // On a slow machine a round may time out before the cancel takes effect. The timeouts logged
    // are therefore counted instead of being assumed to be zero.
    const std::size_t timed_out = count_of(capture.all_text(), "Monitor ping timeout");
    EXPECT_EQ(e.engine().dead_rounds(), timed_out) << capture.all_text();
    // The score can be compared only if no round timed out, since a real timeout may lower it.
    if (timed_out == 0) {
        EXPECT_EQ(e.engine().score("local"), score);
    }
}
