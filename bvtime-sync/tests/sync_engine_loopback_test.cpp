// The engine against real loopback servers: our WebTransport test server and
// the independent WebSocket peer. Deadlines are generous (a loaded machine
// may be slow); nothing asserts tight wall-clock timing.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "bvtime_sync/sync/engine.hpp"
#include "support/engine_sim.hpp"
#include "support/free_udp_port.hpp"
#include "support/log_capture.hpp"
#include "support/test_certificates.hpp"
#include "support/ws_time_peer.hpp"
#include "support/wt_test_server.hpp"

namespace {

using namespace std::chrono_literals;
using bvtime_sync::Endpoint;
using bvtime_sync::EnginePhase;
using test_support::count_of;
using test_support::WtServerKnobs;
using test_support::WtTestServer;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kServiceOffsetNs = 37'200'000;

std::unique_ptr<WtTestServer> wt_server(WtServerKnobs knobs = {}) {
    knobs.clock_offset_ns = kServiceOffsetNs;
    const auto& certs = test_support::test_certificates();
    return std::make_unique<WtTestServer>(certs.self_cert, certs.self_key, knobs);
}

// A URL whose UDP port nobody serves.
std::string unserved_wt_url() {
    return "https://127.0.0.1:" + std::to_string(test_support::free_udp_port()) + "/ping";
}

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
    explicit LoopbackEngine(bvtime_sync::SyncConfig config) : engine_(std::move(config)) {
        boost::asio::co_spawn(boost::asio::make_strand(io_), engine_.run([this](bvtime_sync::ClockUpdate u) {
            updates_.push_back(std::move(u));
        }),
                              [this](std::exception_ptr e) {
                                  failure_ = e;
                                  finished_ = true;
                              });
    }
    ~LoopbackEngine() {
        engine_.cancel_handle().cancel();
        (void)run_until([this] { return finished_; }, 10s);
    }

    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (finished_ || Clock::now() >= end) return done();
            io_.run_for(20ms);
        }
        if (failure_) std::rethrow_exception(failure_);
        return true;
    }
    // Wall milliseconds from the cancel until the run has returned.
    double cancel_and_wait() {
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
    boost::asio::io_context io_;
    bvtime_sync::SyncEngine engine_;
    std::vector<bvtime_sync::ClockUpdate> updates_;
    bool finished_ = false;
    std::exception_ptr failure_;
};

bool monitoring(LoopbackEngine& e) {
    return e.engine().phase() == EnginePhase::Monitoring;
}

TEST(SyncEngineLoopbackTest, ConnectsOverWebTransportAndLocksOnTheServicesClock) {
    test_support::LogCapture capture(spdlog::level::info);
    auto server = wt_server();
    test_support::WsTimePeer websocket;
    LoopbackEngine e(
        loopback_config({Endpoint{.id = "local", .wt = server->url(), .ws = websocket.url(), .group = 0}}));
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
    EXPECT_NEAR(static_cast<double>(reference - wall), static_cast<double>(kServiceOffsetNs), 5e6);
}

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
    EXPECT_TRUE(log.find("WebTransport slow to connect; racing WebSocket fallback") != std::string::npos ||
                log.find("falling back to WebSocket") != std::string::npos)
        << log;
    EXPECT_EQ(e.engine().active_kind(), bvtime_sync::TransportKind::WebSocket);
    EXPECT_NEAR(e.engine().current_update().offset_ms, 37.2, 2.0);
}

TEST(SyncEngineLoopbackTest, ReRacesToTheNextEndpointWhenTheServerDies) {
    test_support::LogCapture capture(spdlog::level::info);
    auto server = wt_server();
    test_support::WsTimePeer websocket(nlohmann::json{{"offset_ns", kServiceOffsetNs}});
    LoopbackEngine e(loopback_config({Endpoint{.id = "wt", .wt = server->url(), .group = 0},
                                      Endpoint{.id = "ws", .ws = websocket.url(), .group = 1}}));
    ASSERT_TRUE(e.run_until([&] { return monitoring(e); }, 30s)) << capture.all_text();
    ASSERT_EQ(e.engine().active_endpoint_id(), "wt");
    // The server closes the session at the next ping and refuses new ones.
    WtServerKnobs dying = server->knobs();
    dying.death = WtServerKnobs::Death::CloseConnection;
    dying.die_at_ping = server->pings_received() + 1;
    dying.connect_status = 503;
    server->set_knobs(dying);
    ASSERT_TRUE(e.run_until([&] { return e.engine().active_endpoint_id() == "ws" && monitoring(e); }, 60s))
        << capture.all_text();
    const std::string log = capture.all_text();
    EXPECT_TRUE(log.find("Transport lost (connection closed); re-racing all endpoints") !=
                    std::string::npos ||
                log.find("Re-race trigger: ") != std::string::npos)
        << log;
    EXPECT_NE(log.find("info bvtime_sync::sync: Connected: endpoint 'ws' via WebSocket (rank 1)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Lock achieved (re-race)"), std::string::npos) << log;
    EXPECT_TRUE(e.engine().upgrade_wanted());
}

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
    up.connect_status = 200;
    server->set_knobs(up);
    // The first probe is due 2.5 s into monitoring, at a 2 s round.
    ASSERT_TRUE(e.run_until([&] { return e.engine().active_endpoint_id() == "wt" && monitoring(e); }, 60s))
        << capture.all_text();
    const std::string log = capture.all_text();
    EXPECT_NE(
        log.find("info bvtime_sync::sync: Upgrade: endpoint 'wt' proved a lock via WebTransport; switching"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Lock achieved (upgrade re-baseline)"), std::string::npos) << log;
    EXPECT_FALSE(e.engine().upgrade_wanted());
    EXPECT_EQ(e.engine().active_kind(), bvtime_sync::TransportKind::WebTransport);
}

TEST(SyncEngineLoopbackTest, ExitsPromptlyOnCancel) {
    test_support::LogCapture capture(spdlog::level::info);
    auto server = wt_server();
    LoopbackEngine e(loopback_config({Endpoint{.id = "local", .wt = server->url(), .group = 0}}));
    ASSERT_TRUE(e.run_until([&] { return monitoring(e); }, 30s)) << capture.all_text();
    (void)e.run_until([] { return false; }, 500ms);  // into the monitoring pause
    const double took_ms = e.cancel_and_wait();
    ASSERT_TRUE(e.finished());
    std::printf("cancel to exit: %.1f ms wall\n", took_ms);
    // 150 ms by design; the slack is for a loaded machine.
    EXPECT_LT(took_ms, 150.0 + 850.0);
    EXPECT_EQ(e.updates().back().phase, EnginePhase::Idle);
    EXPECT_NE(capture.all_text().find("engine cancelled; exiting run loop"), std::string::npos);
}

}  // namespace
