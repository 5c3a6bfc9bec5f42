// The engine's main loop on a virtual clock: back-off after failed races,
// configuration swaps during a race or a calibration, the re-race sweep and
// its jitter, and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include <fmt/format.h>

#include "common/broken_invariant.hpp"
#include "sync_test_support/engine_sim.hpp"
#include "common_test_support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using bvtime_sync::EnginePhase;
using bvtime_sync::TransportKind;
using test_support::count_of;
using test_support::EngineSim;
using test_support::SimConnect;

SimConnect failing(std::chrono::milliseconds after) {
    return SimConnect{SimConnect::Outcome::Fail, after, "refused"};
}
SimConnect hanging() {
    return SimConnect{SimConnect::Outcome::Hang, 0ms, ""};
}

std::vector<double> race_starts(const EngineSim& sim, const std::string& url_part) {
    std::vector<double> times;
    for (const auto& record : sim.sim->connects())
        if (record.kind == TransportKind::WebTransport && record.url.find(url_part) != std::string::npos)
            times.push_back(record.at_ms);
    return times;
}

TEST(SyncMainLoopTest, FailedRacesBackOffDoublingToTheCapAndAWinResetsIt) {
    struct Case {
        std::uint64_t backoff_max_ms;
        std::vector<std::uint64_t> delays_ms;
    };
    const Case cases[] = {
        {5000, {1000, 2000, 4000, 5000, 5000}},
        {500, {1000, 1000, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backoff_max_ms);
        test_support::LogCapture capture;
        const auto endpoint = test_support::sim_endpoint("a", 0);
        auto config = test_support::sim_config({endpoint});
        config.reconnect_backoff_max_ms = c.backoff_max_ms;
        EngineSim sim(test_support::clean_sim_path(), config);
        auto& server = sim.serve(endpoint);
        server.wt = server.ws = failing(5ms);
        sim.start();
        const std::size_t races = c.delays_ms.size();
        ASSERT_TRUE(sim.run_until([&] { return race_starts(sim, "a.").size() == races + 1; }, 60s));
        // Each race: a's WebTransport and WebSocket fail after 5 ms each, then
        // the two unreachable fallback endpoints take 2 ms each.
        const auto measured = test_support::gaps(race_starts(sim, "a."));
        for (std::size_t i = 0; i < races; ++i) {
            EXPECT_DOUBLE_EQ(measured[i], 14.0 + static_cast<double>(c.delays_ms[i])) << "race " << i;
            EXPECT_NE(capture.all_text().find(fmt::format("warning bvtime_sync::sync: All endpoints failed "
                                                          "to connect (connection failed: no route to "
                                                          "host); re-racing in {}ms (attempt {})",
                                                          c.delays_ms[i], i + 1)),
                      std::string::npos)
                << capture.all_text();
        }
        // Only the first endpoint of the race order is charged.
        EXPECT_EQ(sim.engine->score("a"), -2 * static_cast<int>(races));
        EXPECT_EQ(sim.engine->score("fly"), 0);
        EXPECT_EQ(sim.updates.back().phase, EnginePhase::Reconnecting);

        // A connection that has proved itself resets the delay and the attempt count.
        server.wt = SimConnect{};
        ASSERT_TRUE(sim.run_until_monitored(10s));
        server.wt = server.ws = failing(5ms);
        server.kill_sessions();
        const std::size_t failures = count_of(capture.all_text(), "re-racing in");
        ASSERT_TRUE(
            sim.run_until([&] { return count_of(capture.all_text(), "re-racing in") == failures + 1; }, 10s));
        EXPECT_NE(
            capture.all_text().find("re-racing in 1000ms (attempt 1)", capture.all_text().rfind("Connected")),
            std::string::npos);
    }
}

SimConnect closing_after(std::chrono::milliseconds after) {
    SimConnect connect;
    connect.close_after = after;
    return connect;
}

std::vector<TransportKind> connect_kinds(const EngineSim& sim, const std::string& url_part) {
    std::vector<TransportKind> kinds;
    for (const auto& record : sim.sim->connects())
        if (record.url.find(url_part) != std::string::npos) kinds.push_back(record.kind);
    return kinds;
}

// A server that accepts and closes at once must not draw a connection per
// round trip: a connection lost before its first exchange is a failed
// connect. One that had proved itself is left for an immediate re-race.
TEST(SyncMainLoopTest, AConnectionLostBeforeItsFirstExchangeBacksOffLikeAFailedRace) {
    using Kind = TransportKind;
    struct Case {
        const char* name;
        bool with_webtransport;
        std::vector<Kind> kinds;
    };
    const Case cases[] = {
        {"WebSocket only", false, {Kind::WebSocket, Kind::WebSocket, Kind::WebSocket, Kind::WebSocket}},
        // Each race leaves out the kind the last one lost.
        {"both kinds closing", true, {Kind::WebTransport, Kind::WebSocket, Kind::WebTransport, Kind::WebSocket}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture capture;
        auto endpoint = test_support::sim_endpoint("a", 0);
        if (!c.with_webtransport) endpoint.wt.reset();
        EngineSim sim(test_support::clean_sim_path(), test_support::sim_config({endpoint}));
        auto& server = c.with_webtransport ? sim.serve(endpoint) : sim.sim->server(*endpoint.ws);
        server.wt = server.ws = closing_after(10ms);
        sim.start();
        sim.run_for(30s);
        // Connected after 5 ms, closed 10 ms later under the first burst,
        // then the back-off of failed races: 1, 2, 4, 5, 5 ... s.
        const auto times = sim.sim->connect_times("a.");
        ASSERT_EQ(times.size(), 8u) << capture.all_text();
        EXPECT_EQ(test_support::gaps(times),
                  (std::vector<double>{1015.0, 2015.0, 4015.0, 5015.0, 5015.0, 5015.0, 5015.0}));
        auto kinds = connect_kinds(sim, "a.");
        kinds.resize(c.kinds.size());
        EXPECT_EQ(kinds, c.kinds);
        const std::string log = capture.all_text();
        for (const auto& [delay, attempt] : {std::pair{1000, 1}, std::pair{2000, 2}, std::pair{5000, 4}}) {
            EXPECT_NE(log.find(fmt::format("warning bvtime_sync::sync: Transport lost before its first exchange "
                                           "(connection closed): endpoint 'a' via {} counts as a failed connect; "
                                           "re-racing in {}ms (attempt {})",
                                           c.kinds[static_cast<std::size_t>(attempt - 1)], delay, attempt)),
                      std::string::npos)
                << log;
        }
        EXPECT_EQ(count_of(log, "re-racing all endpoints"), 0u);
        EXPECT_EQ(sim.engine->score("a"), -8);  // +1 for each connect, -2 for each loss
        EXPECT_FALSE(sim.updates.back().locked);
        EXPECT_EQ(sim.updates.back().phase, EnginePhase::Reconnecting);

        // Once a connection has proved itself, the back-off starts afresh; one
        // that had is raced again at once.
        server.wt = server.ws = SimConnect{};
        ASSERT_TRUE(sim.run_until_monitored(10s));
        server.wt = server.ws = closing_after(10ms);
        server.kill_sessions();
        const std::size_t lost_before = count_of(capture.all_text(), "Transport lost before its first exchange");
        ASSERT_TRUE(sim.run_until(
            [&] { return count_of(capture.all_text(), "Transport lost before its first exchange") > lost_before; },
            10s));
        const std::string later = capture.all_text().substr(capture.all_text().rfind("Lock achieved"));
        EXPECT_NE(later.find("Transport lost (connection closed); re-racing all endpoints"), std::string::npos)
            << later;
        EXPECT_NE(later.find("re-racing in 1000ms (attempt 1)"), std::string::npos) << later;
    }
}

// A server that answers a ping or a few and then closes each connection: a
// connection lost before a monitoring round has proved it is a failed
// connect too, whatever it answered first, and a lock on it changes nothing.
TEST(SyncMainLoopTest, AServerThatAnswersAFewPingsThenClosesIsRacedOnlyAfterTheBackOff) {
    enum class Kinds { WebSocket, WebTransport, Both };
    struct Case {
        const char* name;
        Kinds kinds;
        std::uint64_t answers;
        bool locks;  // the calibration locks before the connection is lost
    };
    const Case cases[] = {
        {"WebSocket, 1 ping", Kinds::WebSocket, 1, false},
        {"WebSocket, 2 pings", Kinds::WebSocket, 2, false},
        {"WebSocket, 10 pings", Kinds::WebSocket, 10, false},
        {"both kinds, 10 pings", Kinds::Both, 10, false},
        // Rounds of 10 pings: locked by the second round, closed under the
        // first monitoring round.
        {"WebTransport, 25 pings", Kinds::WebTransport, 25, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture capture;
        auto endpoint = test_support::sim_endpoint("a", 0);
        if (c.kinds == Kinds::WebSocket) endpoint.wt.reset();
        if (c.kinds == Kinds::WebTransport) endpoint.ws.reset();
        EngineSim sim(test_support::clean_sim_path(), test_support::sim_config({endpoint}));
        auto& server = c.kinds == Kinds::Both ? sim.serve(endpoint)
                                              : sim.sim->server(endpoint.wt ? *endpoint.wt : *endpoint.ws);
        SimConnect answering;
        answering.close_after_pings = c.answers;
        server.wt = server.ws = answering;
        sim.start();
        sim.run_for(30s);
        const std::string log = capture.all_text();
        const auto times = sim.sim->connect_times("a.");
        EXPECT_GE(times.size(), 4u) << log;
        EXPECT_LE(times.size(), 10u) << log;
        for (const auto& [delay, attempt] : {std::pair{1000, 1}, std::pair{2000, 2}, std::pair{4000, 3}}) {
            EXPECT_NE(log.find(fmt::format("counts as a failed connect; re-racing in {}ms (attempt {})", delay,
                                           attempt)),
                      std::string::npos)
                << log;
        }
        EXPECT_NE(log.find("warning bvtime_sync::sync: Transport lost "), std::string::npos);
        EXPECT_NE(log.find("ms after connecting, before a monitoring round proved it (connection closed): "
                           "endpoint 'a' via "),
                  std::string::npos)
            << log;
        EXPECT_EQ(count_of(log, "re-racing all endpoints"), 0u) << log;
        // At most one lock per connection, never a burst of them.
        const std::size_t locks = count_of(log, "Lock achieved");
        if (c.locks) {
            EXPECT_EQ(locks, times.size()) << log;
            EXPECT_EQ(count_of(log, "Lock achieved (initial connect)"), 1u);
        } else {
            EXPECT_EQ(locks, 0u) << log;
        }
        // Every connection but one still open at the end was charged.
        EXPECT_GE(count_of(log, "counts as a failed connect"), times.size() - 1) << log;
    }
}

// A connection that has lived a while and then drops is raced again at
// once, as the service asks of a healthy connection.
TEST(SyncMainLoopTest, AConnectionLostAfterFiveMinutesIsRacedAgainAtOnce) {
    test_support::LogCapture capture;
    const auto endpoint = test_support::sim_endpoint("a", 0);
    EngineSim sim(test_support::clean_sim_path(), test_support::sim_config({endpoint}));
    auto& server = sim.serve(endpoint);
    server.wt = closing_after(5min);
    sim.start();
    ASSERT_TRUE(sim.run_until([&] { return sim.sim->connect_times("a.").size() == 2; }, 6min));
    const auto times = sim.sim->connect_times("a.");
    const std::string log = capture.all_text();
    // Found lost by the first monitoring round after the close (every 2 s);
    // the next race waits only for the sweep's jitter, due after a lock
    // older than a minute, never for a back-off.
    std::smatch jitter;
    ASSERT_TRUE(std::regex_search(log, jitter, std::regex("re-race jitter: sleeping ([0-9]+)ms before sweep"))) << log;
    const auto bursts = sim.sim->burst_times("a.");
    const double lost_at = *std::prev(std::upper_bound(bursts.begin(), bursts.end(), times[1]));
    EXPECT_GE(lost_at, 5.0 + 300'000.0);
    EXPECT_LE(lost_at, 5.0 + 300'000.0 + 2100.0);
    EXPECT_DOUBLE_EQ(times[1], lost_at + std::stod(jitter[1]));
    EXPECT_NE(log.find("warning bvtime_sync::sync: Transport lost (connection closed); re-racing all endpoints"),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "counts as a failed connect"), 0u) << log;
    // Its lost kind is raced again too: it had proved itself.
    EXPECT_EQ(connect_kinds(sim, "a."), (std::vector{TransportKind::WebTransport, TransportKind::WebTransport}));
}

// On a long monitoring interval the first round comes a minute after the
// calibration: a connection that a proxy cuts after half a minute has lived
// long enough to have proved itself, and is raced again at once.
TEST(SyncMainLoopTest, AConnectionThatLivedWellPastItsCalibrationIsRacedAgainAtOnceOnALongInterval) {
    test_support::LogCapture capture;
    auto endpoint = test_support::sim_endpoint("a", 0);
    endpoint.wt.reset();
    auto config = test_support::sim_config({endpoint});
    config.monitoring_interval_ms = 60'000;
    EngineSim sim(test_support::clean_sim_path(), config);
    auto& server = sim.sim->server(*endpoint.ws);  // a WebSocket-only endpoint has no WebTransport to alias
    server.ws = closing_after(30s);
    sim.start();
    sim.run_for(600s);
    const std::string log = capture.all_text();
    EXPECT_EQ(count_of(log, "counts as a failed connect"), 0u) << log;
    EXPECT_EQ(count_of(log, "Transport lost (connection closed); re-racing all endpoints"),
              sim.sim->connect_times("a.").size() - 1)
        << log;
    // Each found lost by the round a minute after its calibration.
    EXPECT_GE(sim.sim->connect_times("a.").size(), 8u);
}

TEST(SyncMainLoopTest, AKindOrEndpointLostBeforeItProvedItselfGivesWayToTheOther) {
    using Kind = TransportKind;
    struct Case {
        const char* name;
        bool second_endpoint;
        std::chrono::milliseconds closes_after;
        std::string winner;
        Kind kind;
        std::vector<Kind> tried_on_a;
        double second_race_ms;  // lost, then the first back-off
    };
    const Case cases[] = {
        {"WebSocket of the same endpoint, closed at once", false, 10ms, "a", Kind::WebSocket,
         {Kind::WebTransport, Kind::WebSocket}, 15.0 + 1000.0},
        {"the next endpoint of the group, closed at once", true, 10ms, "b", Kind::WebTransport,
         {Kind::WebTransport}, 15.0 + 1000.0},
        // Closed under the second calibration round, having answered the first.
        {"WebSocket of the same endpoint, closed after 20 ms", false, 20ms, "a", Kind::WebSocket,
         {Kind::WebTransport, Kind::WebSocket}, 5.0 + test_support::kCleanRoundMs + 10.0 + 1000.0},
        {"the next endpoint of the group, closed after 20 ms", true, 20ms, "b", Kind::WebTransport,
         {Kind::WebTransport}, 5.0 + test_support::kCleanRoundMs + 10.0 + 1000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture capture;
        const auto a = test_support::sim_endpoint("a", 0);
        const auto b = test_support::sim_endpoint("b", 0);
        EngineSim sim(test_support::clean_sim_path(),
                      test_support::sim_config(c.second_endpoint ? std::vector{a, b} : std::vector{a}));
        auto& broken = sim.serve(a);
        broken.wt = closing_after(c.closes_after);
        if (c.second_endpoint) {
            broken.ws = closing_after(c.closes_after);
            sim.serve(b);
        }
        sim.start();
        ASSERT_TRUE(sim.run_until([&] { return sim.engine->phase() == EnginePhase::Monitoring; }, 10s))
            << capture.all_text();
        EXPECT_EQ(sim.engine->active_endpoint_id(), c.winner);
        EXPECT_EQ(sim.engine->active_kind(), c.kind);
        // The second race came after the first back-off, and found its way at once.
        EXPECT_NEAR(sim.sim->connect_times(c.winner + ".").back(), c.second_race_ms, 1e-6);
        sim.run_for(60s);
        EXPECT_EQ(connect_kinds(sim, "a."), c.tried_on_a);
        EXPECT_EQ(sim.engine->active_endpoint_id(), c.winner);
    }
}

TEST(SyncMainLoopTest, AMaterialConfigurationAbandonsARaceAtOnceWithoutCharges) {
    test_support::LogCapture capture;
    const auto old_endpoint = test_support::sim_endpoint("a", 0);
    const auto new_endpoint = test_support::sim_endpoint("b", 0);
    EngineSim sim(test_support::clean_sim_path(), test_support::sim_config({old_endpoint}));
    auto& old_server = sim.serve(old_endpoint);
    old_server.wt = old_server.ws = hanging();
    sim.serve(new_endpoint);
    sim.start();
    sim.run_for(500ms);
    sim.engine->pending().set(test_support::envelope_text({new_endpoint}));
    ASSERT_TRUE(sim.run_until([&] { return sim.engine->phase() == EnginePhase::Monitoring; }, 5s));
    // The watcher looks every 150 ms from the start of the race.
    EXPECT_EQ(race_starts(sim, "b."), std::vector<double>{600.0});
    const std::string log = capture.all_text();
    EXPECT_NE(
        log.find(
            "info bvtime_sync::sync: mid-connect config swap: fresh config materially differs; cancelling "
            "in-flight connect and re-racing immediately"),
        std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "All endpoints failed"), 0u);
    EXPECT_EQ(sim.engine->score("a"), 0);
    EXPECT_FALSE(sim.engine->pending().is_pending());
    EXPECT_EQ(sim.engine->active_endpoint_id(), "b");
    EXPECT_NE(log.find("Lock achieved (initial connect)"), std::string::npos);
    // a's WebTransport attempt and, after the head start, its WebSocket one;
    // both were cancelled with the race.
    EXPECT_EQ(sim.sim->connect_times("a."), (std::vector<double>{0.0, 500.0}));
}

TEST(SyncMainLoopTest, AMaterialConfigurationAbandonsACalibrationAndClosesItsConnection) {
    test_support::LogCapture capture;
    const auto old_endpoint = test_support::sim_endpoint("a", 0);
    const auto new_endpoint = test_support::sim_endpoint("b", 0);
    EngineSim sim(test_support::clean_sim_path(), test_support::sim_config({old_endpoint}));
    sim.serve(old_endpoint).silent = true;
    sim.serve(new_endpoint);
    sim.start();
    sim.run_for(1000ms);
    ASSERT_EQ(sim.engine->phase(), EnginePhase::Calibrating);
    sim.engine->pending().set(test_support::envelope_text({new_endpoint}));
    ASSERT_TRUE(sim.run_until([&] { return sim.engine->phase() == EnginePhase::Monitoring; }, 5s));
    // Calibration (and its watcher) began at 5 ms, when a connected.
    EXPECT_EQ(race_starts(sim, "b."), std::vector<double>{1055.0});
    const std::string log = capture.all_text();
    EXPECT_NE(
        log.find("info bvtime_sync::sync: mid-calibration config swap: fresh config materially differs; "
                 "abandoning calibration and re-racing immediately"),
        std::string::npos)
        << log;
    // The first calibration never finished, so this is still the initial connect.
    EXPECT_NE(log.find("Lock achieved (initial connect)"), std::string::npos) << log;
    EXPECT_EQ(sim.engine->active_endpoint_id(), "b");
}

TEST(SyncMainLoopTest, AConfigurationThatChangesNothingMaterialWaitsForTheNextLiveStep) {
    test_support::LogCapture capture;
    const auto endpoint = test_support::sim_endpoint("a", 0);
    const auto spare = test_support::sim_endpoint("spare", 1);
    EngineSim sim(test_support::clean_sim_path(), test_support::sim_config({endpoint}));
    sim.serve(endpoint).silent = true;
    sim.start();
    sim.run_for(1000ms);
    sim.engine->pending().set(test_support::envelope_text({endpoint, spare}));
    sim.run_for(3000ms);
    // Still calibrating on the same connection; the text waits in the slot.
    EXPECT_EQ(sim.engine->phase(), EnginePhase::Calibrating);
    EXPECT_TRUE(sim.engine->pending().is_pending());
    EXPECT_EQ(count_of(capture.all_text(), "config swap"), 0u);
}

TEST(SyncMainLoopTest, AnEnvelopeOfAnotherVersionNeverCutsARaceShortAndIsReadAgainEvery150Ms) {
    test_support::LogCapture capture;
    const auto endpoint = test_support::sim_endpoint("a", 0);
    EngineSim sim(test_support::clean_sim_path(), test_support::sim_config({endpoint}));
    auto& server = sim.serve(endpoint);
    server.wt = server.ws = hanging();
    sim.start();
    sim.run_for(10ms);
    sim.engine->pending().set(R"({"v": 2, "ttl_s": 600, "sync": {"endpoints": []}})");
    sim.run_for(1490ms);  // the watcher looks at 150, 300, ... 1500 ms
    EXPECT_EQ(count_of(capture.all_text(),
                       "ignoring client-config envelope: unsupported version 2 (engine supports 1)"),
              10u);
    EXPECT_EQ(count_of(capture.all_text(), "config swap"), 0u);
    EXPECT_TRUE(sim.engine->pending().is_pending());
    EXPECT_EQ(sim.engine->phase(), EnginePhase::Connecting);
}

TEST(SyncMainLoopTest, TheReRaceSweepIsJitteredOnlyWhenTheLockIsOldEnough) {
    struct Case {
        const char* name;
        std::chrono::seconds locked_for;
        bool jittered;
    };
    const Case cases[] = {{"lock 30 s old", 30s, false}, {"lock 2 minutes old", 120s, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture capture;
        const auto endpoint = test_support::sim_endpoint("a", 0);
        EngineSim sim(test_support::clean_sim_path(), test_support::sim_config({endpoint}));
        auto& server = sim.serve(endpoint);
        sim.start();
        sim.run_for(c.locked_for);
        server.kill_sessions();
        ASSERT_TRUE(sim.run_until([&] { return sim.sim->connect_times("a.").size() == 2; }, 20s));
        const std::string log = capture.all_text();
        const double lost_at = sim.sim->burst_times("a.").back();
        std::smatch match;
        const std::regex jitter_line("re-race jitter: sleeping ([0-9]+)ms before sweep");
        if (!c.jittered) {
            EXPECT_FALSE(std::regex_search(log, match, jitter_line));
            EXPECT_DOUBLE_EQ(sim.sim->connect_times("a.").back(), lost_at);
            continue;
        }
        ASSERT_TRUE(std::regex_search(log, match, jitter_line)) << log;
        const double jitter_ms = std::stod(match[1]);
        EXPECT_LE(jitter_ms, 10000.0);
        EXPECT_NEAR(sim.sim->connect_times("a.").back(), lost_at + jitter_ms, 0.001);
    }
}

TEST(SyncMainLoopTest, WithBothReRaceRulesOffOnlyALostTransportReRaces) {
    test_support::LogCapture capture;
    const auto endpoint = test_support::sim_endpoint("a", 0);
    auto config = test_support::sim_config({endpoint});
    config.rerace_after_dead_rounds = 0;
    config.rerace_no_success_secs = 0;
    EngineSim sim(test_support::clean_sim_path(), config);
    auto& server = sim.serve(endpoint);
    sim.start();
    sim.run_for(1s);
    server.silent = true;
    sim.run_for(180s);
    EXPECT_EQ(sim.sim->connect_times("a.").size(), 1u);
    EXPECT_GT(sim.engine->dead_rounds(), 60u);
    server.kill_sessions();
    sim.run_for(15s);  // the lock is old: the sweep is jittered by up to 10 s
    EXPECT_EQ(sim.sim->connect_times("a.").size(), 2u);
    EXPECT_EQ(count_of(capture.all_text(), "Re-race trigger"), 0u);
}

TEST(SyncMainLoopTest, CancellationEndsTheRunWithin150MsAndReportsIdle) {
    using test_support::SimServer;
    const auto a = test_support::sim_endpoint("a", 0);
    const auto b = test_support::sim_endpoint("b", 1);
    const auto run_for = [](std::chrono::milliseconds duration) {
        return [duration](EngineSim& sim) { sim.run_for(duration); };
    };
    // Into the engine's next burst by `into` (its replies are not due yet).
    const auto into_next_burst = [](EngineSim& sim, std::chrono::milliseconds into) {
        const std::size_t before = sim.sim->bursts().size();
        ASSERT_TRUE(sim.run_until([&] { return sim.sim->bursts().size() > before; }, 60s));
        sim.run_for(into);
    };
    struct Case {
        const char* name;
        std::vector<bvtime_sync::Endpoint> endpoints;
        // On the server of the first endpoint, before the start.
        std::function<void(SimServer&)> setup;
        // From the start up to the cancel.
        std::function<void(EngineSim&)> reach;
        // The connections whose close the run awaits before it returns.
        std::vector<std::string> shut_down;
    };
    const Case cases[] = {
        {"during a back-off", {a}, [](SimServer& s) { s.wt = s.ws = failing(5ms); }, run_for(2000ms), {}},
        {"during a hanging race", {a}, [](SimServer& s) { s.wt = s.ws = hanging(); }, run_for(1234ms), {}},
        {"during a silent calibration round",
         {a},
         [](SimServer& s) { s.silent = true; },
         run_for(2222ms),
         {*a.wt}},
        {"during a monitoring pause", {a}, [](SimServer&) {}, run_for(1000ms), {*a.wt}},
        // A round waits up to its ping timeout (here 400 ms) for replies that never come.
        {"during a silent monitoring round",
         {a},
         [](SimServer&) {},
         [&](EngineSim& sim) {
             sim.run_for(1000ms);
             sim.sim->server_of(*a.wt).silent = true;
             into_next_burst(sim, 100ms);
         },
         {*a.wt}},
        // The side calibration of a candidate that connects but never
        // answers lasts the probe's whole 2 s budget.
        {"during an upgrade probe",
         {a, b},
         [](SimServer& s) { s.wt = s.ws = failing(5ms); },
         [&](EngineSim& sim) {
             sim.run_for(1000ms);
             SimServer& better = sim.sim->server_of(*a.wt);
             better.wt = better.ws = SimConnect{};
             better.silent = true;
             const std::size_t connects = sim.sim->connect_times("a.").size();
             ASSERT_TRUE(sim.run_until([&] { return sim.sim->connect_times("a.").size() > connects; }, 60s));
             into_next_burst(sim, 300ms);
         },
         {*a.wt, *b.wt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture capture;
        EngineSim sim(test_support::clean_sim_path(), test_support::sim_config(c.endpoints));
        for (const auto& endpoint : c.endpoints)
            sim.serve(endpoint);
        c.setup(sim.sim->server_of(*c.endpoints.front().wt));
        sim.start();
        c.reach(sim);
        ASSERT_FALSE(sim.finished);
        const double took_ms = sim.stop();
        EXPECT_TRUE(sim.finished);
        EXPECT_LE(took_ms, 150.0);
        ASSERT_FALSE(sim.updates.empty());
        EXPECT_EQ(sim.updates.back().phase, EnginePhase::Idle);
        EXPECT_EQ(sim.engine->phase(), EnginePhase::Idle);
        EXPECT_FALSE(sim.engine->active_kind().has_value());
        EXPECT_NE(capture.all_text().find("info bvtime_sync::sync: engine cancelled; exiting run loop"),
                  std::string::npos);
        EXPECT_EQ(sim.clock.pending_waits(), 0u);
        auto shut_down = sim.sim->shut_downs();
        std::sort(shut_down.begin(), shut_down.end());
        EXPECT_EQ(shut_down, c.shut_down);
    }
}

}  // namespace

// A fault inside a phase (here a broken invariant out of a round's ping)
// leaves the run at once, as it leaves any other task, instead of waiting
// for a stop or a configuration that may never come.
TEST(SyncMainLoopTest, AFaultInsideAPhaseEndsTheRunWithIt) {
    using test_support::SimServer;
    const auto a = test_support::sim_endpoint("a", 0);
    const auto b = test_support::sim_endpoint("b", 1);
    struct Case {
        const char* name;
        std::vector<bvtime_sync::Endpoint> endpoints;
        // On the server of the first endpoint: before the start, then once
        // the engine has been running for a second.
        std::function<void(SimServer&)> setup;
        std::function<void(SimServer&)> later;
        EnginePhase phase;
    };
    const auto breaking = [](SimServer& s) { s.breaks = true; };
    const Case cases[] = {
        {"in a calibration round", {a}, breaking, [](SimServer&) {}, EnginePhase::Calibrating},
        {"in a monitoring round", {a}, [](SimServer&) {}, breaking, EnginePhase::Monitoring},
        // The candidate connects; the probe's side calibration meets the fault.
        {"in an upgrade probe",
         {a, b},
         [](SimServer& s) { s.wt = s.ws = failing(5ms); },
         [](SimServer& s) {
             s.wt = s.ws = SimConnect{};
             s.breaks = true;
         },
         EnginePhase::Monitoring},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture capture;
        EngineSim sim(test_support::clean_sim_path(), test_support::sim_config(c.endpoints));
        for (const auto& endpoint : c.endpoints)
            sim.serve(endpoint);
        SimServer& first = sim.sim->server_of(*c.endpoints.front().wt);
        c.setup(first);
        sim.start();
        EXPECT_THROW(
            {
                sim.run_for(1s);
                c.later(first);
                sim.run_for(30s);
            },
            common::LockPoisoned);
        EXPECT_TRUE(sim.finished);
        EXPECT_EQ(sim.engine->phase(), c.phase);
        EXPECT_FALSE(sim.sim->burst_times("a.").empty());
        EXPECT_EQ(count_of(capture.all_text(), "engine cancelled"), 0u);
    }
}
