// The connect race on a virtual clock: the stagger between endpoints, the
// WebTransport head start and the order of the endpoints.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "sync_test_support/engine_sim.hpp"
#include "common_test_support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using bvtime_sync::Endpoint;
using bvtime_sync::RaceOutcome;
using bvtime_sync::RaceSettings;
using bvtime_sync::TransportKind;
using test_support::SimConnect;

using Outcome = SimConnect::Outcome;

// Runs connect races between simulated endpoints on a virtual clock and checks when each attempt
// starts, who wins, when the race ends and what it logs. The small helpers script an attempt's
// outcome and build endpoints without a WebSocket URL. `RaceRun` starts the race as a coroutine,
// drives the clock until the completion handler has stored the result, and reads start times back
// from the service's connect records. Each race gets a fresh `RaceRun`, so expected times count
// from 0 ms. The last two tests call the ordering and filtering functions directly and need no
// clock.
SimConnect connects(Outcome outcome, std::chrono::milliseconds after, std::string error = "refused") {
    return SimConnect{outcome, after, std::move(error)};
}

// Without a WebSocket URL there is no fallback, so the times seen in a race come from the
// WebTransport attempts alone.
Endpoint wt_only(const std::string& name) {
    Endpoint endpoint = test_support::sim_endpoint(name, 0);
    endpoint.ws.reset();
    return endpoint;
}

// Good for one race: `ended_ms` stays set afterwards, so a second wait on it would be over at
// once. `clock` is declared before `sim` because the service is constructed from it.
struct RaceRun {
    RaceRun()
        : clock(1'000'000'000, 2'000'000'000),
          sim(std::make_shared<test_support::SimService>(clock, test_support::SimPath{})) {}

    // Returns once the race has completed or 60 s of virtual time have passed; in the latter case
    // `ended_ms` stays empty. The completion handler captures `this`, so the object must outlive
    // the race.
    void race(std::vector<Endpoint> endpoints, RaceSettings settings = {}) {
        boost::asio::co_spawn(clock.io(), bvtime_sync::connect_endpoints(sim, std::move(endpoints), settings),
                              [this](std::exception_ptr e, RaceOutcome result) {
                                  // An ordinary failed race arrives in `outcome.error`. An
                                  // exception is something else, and is rethrown so that it cannot
                                  // pass for a result.
                                  if (e) std::rethrow_exception(e);
                                  outcome = std::move(result);
                                  // Taken inside the handler, so it is the instant the race
                                  // completed.
                                  ended_ms = clock.elapsed_ms();
                              });
        clock.run_until([&] { return ended_ms.has_value(); }, 60s);
    }
    // Filters the connect records by transport kind and part of the URL. Callers include the dot
    // after the name, as in `e1.`, so that a longer name with the same beginning would not match.
    std::vector<double> starts(const std::string& url_part, TransportKind kind) const {
        std::vector<double> times;
        for (const auto& record : sim->connects())
            if (record.kind == kind && record.url.find(url_part) != std::string::npos)
                times.push_back(record.at_ms);
        return times;
    }

    test_support::VirtualClock clock;
    std::shared_ptr<test_support::SimService> sim;
    RaceOutcome outcome;
    std::optional<double> ended_ms;
};

TEST(SyncRaceTest, EndpointsStartOneStaggerApartUnlessNothingElseIsInFlight) {
    struct Case {
        const char* name;
        std::vector<SimConnect> behaviour;  // WebTransport of e0, e1, e2
        // Holds fewer entries than `behaviour` when the race is decided before every endpoint has
        // started.
        std::vector<double> starts_ms;
        // Index into the raced list; when empty, the race must fail with `error` instead.
        std::optional<std::size_t> winner;
        double ended_ms;
        const char* error;
    };
    // The stagger is 400 ms and a hanging attempt times out after 3000 ms, so three hanging ones
    // end at 800 + 3000 = 3800. A failure with nothing else in flight starts the next endpoint at
    // once: 100, then 100 + 400 = 500. A failure beside a running attempt only restarts the
    // stagger: e0 fails at 600 while e1 runs, so e2 starts at 1000 rather than 800. In the last
    // case e1 wins at 450, before e2 is due.
    const Case cases[] = {
        {"all hang",
         {connects(Outcome::Hang, 0ms), connects(Outcome::Hang, 0ms), connects(Outcome::Hang, 0ms)},
         {0, 400, 800},
         std::nullopt,
         3800,
         "connection failed: connect timeout"},
        {"the first fails alone",
         {connects(Outcome::Fail, 100ms), connects(Outcome::Hang, 0ms),
          connects(Outcome::Fail, 50ms, "last")},
         {0, 100, 500},
         std::nullopt,
         3100,
         "connection failed: connect timeout"},
        {"the first fails beside the second",
         {connects(Outcome::Fail, 600ms), connects(Outcome::Fail, 1000ms, "late"),
          connects(Outcome::Hang, 0ms)},
         {0, 400, 1000},
         std::nullopt,
         4000,
         "connection failed: connect timeout"},
        {"the last failure is reported",
         {connects(Outcome::Fail, 10ms, "first"), connects(Outcome::Fail, 20ms, "second"),
          connects(Outcome::Fail, 5ms, "third")},
         {0, 10, 30},
         std::nullopt,
         35,
         "connection failed: third"},
        {"a later endpoint overtakes",
         {connects(Outcome::Hang, 0ms), connects(Outcome::Succeed, 50ms), connects(Outcome::Hang, 0ms)},
         {0, 400},
         1,
         450,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RaceRun run;
        std::vector<Endpoint> list;
        for (std::size_t i = 0; i < c.behaviour.size(); ++i) {
            list.push_back(wt_only("e" + std::to_string(i)));
            // Scripted before the race starts, since the first endpoint connects at 0 ms.
            run.sim->server(*list.back().wt).wt = c.behaviour[i];
        }
        run.race(list);
        ASSERT_TRUE(run.ended_ms.has_value());
        std::vector<double> starts;
        // Collected endpoint by endpoint, so the comparison also ties each time to its endpoint,
        // and a repeated connect would make the list too long.
        for (std::size_t i = 0; i < list.size(); ++i)
            for (double t : run.starts("e" + std::to_string(i) + ".", TransportKind::WebTransport))
                starts.push_back(t);
        EXPECT_EQ(starts, c.starts_ms);
        EXPECT_DOUBLE_EQ(*run.ended_ms, c.ended_ms);
        if (c.winner) {
            ASSERT_TRUE(run.outcome.win.has_value());
            EXPECT_EQ(run.outcome.win->index, *c.winner);
        } else {
            ASSERT_TRUE(run.outcome.error.has_value());
            EXPECT_EQ(run.outcome.error->to_string(), c.error);
        }
        // Nothing of the race is left waiting.
        EXPECT_EQ(run.clock.pending_waits(), 0u);
    }
}

TEST(SyncRaceTest, WebTransportGetsAHeadStartAndWebSocketTheFallback) {
    struct Case {
        const char* name;
        SimConnect wt, ws;
        // When WebSocket must start; a negative value means it must not be tried at all.
        double ws_start_ms;
        std::optional<TransportKind> winner;
        double ended_ms;
        const char* line;
    };
    // WebSocket starts at 500 ms, or as soon as WebTransport fails, as at 200 in the first case.
    // Once both run, the first success wins and one failure does not end the race: WebSocket fails
    // at 500 + 100 = 600 and WebTransport still wins at 800. When WebTransport fails at 900, the
    // race waits for WebSocket at 500 + 700 = 1200. At 499 ms WebTransport is just in time and
    // WebSocket never starts.
    const Case cases[] = {
        {"WebTransport fails early", connects(Outcome::Fail, 200ms), connects(Outcome::Succeed, 50ms), 200,
         TransportKind::WebSocket, 250,
         "warning bvtime_sync::sync: WebTransport failed: connection failed: refused, falling back to "
         "WebSocket"},
        {"WebTransport slow, WebSocket fails, WebTransport wins", connects(Outcome::Succeed, 800ms),
         connects(Outcome::Fail, 100ms), 500, TransportKind::WebTransport, 800,
         "warning bvtime_sync::sync: WebSocket failed: connection failed: refused, waiting on WebTransport"},
        {"WebTransport slow, WebSocket first", connects(Outcome::Succeed, 700ms),
         connects(Outcome::Succeed, 50ms), 500, TransportKind::WebSocket, 550,
         "debug bvtime_sync::sync: WebTransport slow to connect; racing WebSocket fallback"},
        {"WebTransport slow then fails", connects(Outcome::Fail, 900ms), connects(Outcome::Succeed, 700ms),
         500, TransportKind::WebSocket, 1200,
         "warning bvtime_sync::sync: WebTransport failed: connection failed: refused, using WebSocket"},
        {"WebTransport in time", connects(Outcome::Succeed, 499ms), connects(Outcome::Succeed, 1ms), -1,
         TransportKind::WebTransport, 499, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture capture;
        RaceRun run;
        const Endpoint endpoint = test_support::sim_endpoint("a", 0);
        run.sim->server(*endpoint.wt) = test_support::SimServer{.wt = c.wt, .ws = c.ws};
        // Lets the WebSocket URL reach the same simulated server, so one entry scripts both
        // transports.
        run.sim->alias(*endpoint.ws, *endpoint.wt);
        run.race({endpoint});
        ASSERT_TRUE(run.outcome.win.has_value());
        EXPECT_EQ(run.outcome.win->transport.kind(), *c.winner);
        EXPECT_DOUBLE_EQ(*run.ended_ms, c.ended_ms);
        const auto ws_starts = run.starts("a.", TransportKind::WebSocket);
        if (c.ws_start_ms < 0) {
            EXPECT_TRUE(ws_starts.empty());
        } else {
            EXPECT_EQ(ws_starts, std::vector<double>{c.ws_start_ms});
        }
        if (c.line) {
            EXPECT_NE(capture.all_text().find(c.line), std::string::npos) << capture.all_text();
        }
        // The losing attempt must be gone too, for example WebTransport still connecting when
        // WebSocket wins at 550 ms.
        EXPECT_EQ(run.clock.pending_waits(), 0u);
    }
}

// Switching the preference off removes WebTransport altogether; it is not kept as a fallback.
TEST(SyncRaceTest, WithoutWebTransportPreferredOnlyWebSocketIsTried) {
    RaceRun run;
    const Endpoint both = test_support::sim_endpoint("a", 0);
    run.sim->server(*both.wt);
    run.sim->alias(*both.ws, *both.wt);
    RaceSettings settings;
    settings.prefer_webtransport = false;
    run.race({both}, settings);
    ASSERT_TRUE(run.outcome.win.has_value());
    EXPECT_EQ(run.outcome.win->transport.kind(), TransportKind::WebSocket);
    EXPECT_TRUE(run.starts("a.", TransportKind::WebTransport).empty());

    // The endpoint has a URL, but not one these settings allow, so the race fails at 0 ms without
    // a connect attempt.
    RaceRun only_wt;
    only_wt.race({wt_only("b")}, settings);
    ASSERT_TRUE(only_wt.outcome.error.has_value());
    EXPECT_EQ(only_wt.outcome.error->to_string(), "connection failed: endpoint has no usable transport");
    EXPECT_DOUBLE_EQ(*only_wt.ended_ms, 0.0);
}

// An empty list gives an error at 0 ms rather than an empty outcome or a wait for a timeout.
TEST(SyncRaceTest, AnEmptyListFailsAtOnce) {
    RaceRun run;
    run.race({});
    ASSERT_TRUE(run.outcome.error.has_value());
    EXPECT_EQ(run.outcome.error->to_string(), "connection failed: no endpoints to race");
    EXPECT_DOUBLE_EQ(*run.ended_ms, 0.0);
}

TEST(SyncRaceTest, TheRaceLogsEachEndpointsFateWithItsPosition) {
    test_support::LogCapture capture;
    RaceRun run;
    // The first fails at 10 ms with nothing else in flight, so the second starts then and both
    // fates get logged. The bracketed number is the position in the raced list.
    const auto first = wt_only("e0"), second = wt_only("e1");
    run.sim->server(*first.wt).wt = connects(Outcome::Fail, 10ms, "refused");
    run.sim->server(*second.wt).wt = connects(Outcome::Succeed, 10ms);
    run.race({first, second});
    const std::string log = capture.all_text();
    EXPECT_NE(
        log.find(
            "debug bvtime_sync::sync: connect race: endpoint[0] 'e0' failed: connection failed: refused"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("debug bvtime_sync::sync: connect race: endpoint[1] 'e1' won via WebTransport"),
              std::string::npos)
        << log;
}

// Smaller groups come first, then higher scores, then the position in the list.
TEST(SyncRaceTest, RaceOrderIsGroupThenScoreThenConfiguredPosition) {
    auto endpoint = [](const std::string& id, std::optional<std::uint32_t> group, std::uint32_t weight = 0) {
        // The URL is the same for all because it plays no part in the order and is never connected
        // to.
        return Endpoint{.id = id, .wt = "https://x", .ws = std::nullopt, .group = group, .weight = weight};
    };
    using Stats = std::map<std::string, bvtime_sync::EndpointStat>;
    struct Case {
        const char* name;
        std::vector<Endpoint> list;
        Stats stats;
        std::vector<std::string> order;
    };
    // Group 0 with score -10 still goes before group 1 with score 50. An endpoint without stats
    // scores 0, so `none` ties with `zero` and stays ahead as listed. In the last case `max`
    // passes `absent`, although listed after it, because its score of 1 beats 0.
    const Case cases[] = {
        {"group before score",
         {endpoint("g1", 1), endpoint("g0", 0)},
         Stats{{"g1", {50}}, {"g0", {-10}}},
         {"g0", "g1"}},
        {"score within a group, none counting 0",
         {endpoint("none", 0), endpoint("zero", 0), endpoint("five", 0)},
         Stats{{"zero", {0}}, {"five", {5}}},
         {"five", "none", "zero"}},
        {"ties keep the configured order; weights do not count",
         {endpoint("light", 2, 1), endpoint("heavy", 2, 1000)},
         Stats{},
         {"light", "heavy"}},
        {"an absent group ties with the largest one",
         {endpoint("absent", std::nullopt), endpoint("max", 4294967295u), endpoint("g7", 7)},
         Stats{{"max", {1}}},
         {"g7", "max", "absent"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ids;
        for (const auto& e : bvtime_sync::race_order(c.list, c.stats))
            ids.push_back(e.id);
        EXPECT_EQ(ids, c.order);
    }
}

// A kind lost before it proved itself sits out the endpoint's next race,
// but never takes the endpoint's last usable URL with it.
TEST(SyncRaceTest, AKindLostUnprovenIsLeftOutOnlyWhileTheOtherIsUsable) {
    using Kind = TransportKind;
    struct Case {
        const char* name;
        Endpoint endpoint;
        Kind lost;
        // Decides whether WebTransport counts as usable, and so whether a lost WebSocket may be
        // left out.
        bool prefer_webtransport;
        bool keeps_wt;
        bool keeps_ws;
    };
    const Endpoint both = test_support::sim_endpoint("both", 0);
    // In the last case the endpoint does have a WebTransport URL, but it is not preferred and
    // would not be tried. Leaving out WebSocket would then leave nothing to race, so both URLs
    // stay.
    const Case cases[] = {
        {"WebTransport lost", both, Kind::WebTransport, true, false, true},
        {"WebSocket lost", both, Kind::WebSocket, true, true, false},
        {"the only URL stays", wt_only("wt"), Kind::WebTransport, true, true, false},
        {"WebSocket lost while WebTransport is not preferred", both, Kind::WebSocket, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has no entry in the stats, so it must come back unchanged; this shows that a loss
        // affects only the endpoint it is recorded for.
        const Endpoint untouched = test_support::sim_endpoint("other", 0);
        const std::map<std::string, bvtime_sync::EndpointStat> stats{
            {c.endpoint.id, bvtime_sync::EndpointStat{.score = -1, .lost_unproven = c.lost}}};
        const auto raced = bvtime_sync::without_lost_kinds({c.endpoint, untouched}, stats, c.prefer_webtransport);
        // Only URLs are removed, never whole endpoints, and the order is kept, so the indices
        // below match the input.
        ASSERT_EQ(raced.size(), 2u);
        EXPECT_EQ(raced[0].wt.has_value(), c.keeps_wt);
        EXPECT_EQ(raced[0].ws.has_value(), c.keeps_ws);
        EXPECT_EQ(raced[1], untouched);
    }
}

}  // namespace
