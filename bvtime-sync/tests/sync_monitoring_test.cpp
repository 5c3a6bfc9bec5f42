// Monitoring rounds, the re-race rules and wall-clock steps, on a virtual
// clock against a simulated service. With the clean path the engine locks at
// 35.04 ms (connect 5 ms, two rounds of 10.02 ms and a 10 ms gap); monitoring
// rounds then start every 2000 ms pause plus the round, and a silent round
// lasts its 400 ms timeout.
#include <gtest/gtest.h>

#include "sync_test_support/engine_sim.hpp"
#include "common_test_support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using bvtime_sync::EnginePhase;
using test_support::count_of;
using test_support::EngineSim;

// Drives a sync engine through its monitoring phase and checks what it logs, scores and schedules
// when rounds go unanswered, replies are insane, the session dies or the wall clock jumps. The
// fixture runs virtual time until the engine reports Monitoring; a test then alters the server or
// the clock and runs on until an update, a log line or a connect shows the reaction. Fatal gtest
// assertions cannot be used in a constructor, so the result is kept in `locked` for the tests to
// assert. Members are initialised in declaration order and `sim` needs `endpoint`, `server` needs
// both, so that order must stay.
struct LockedSim {
    explicit LockedSim(bvtime_sync::SyncConfig config)
        : endpoint(test_support::sim_endpoint("a", 0)),
          sim(test_support::clean_sim_path(), with_endpoint(std::move(config), endpoint)),
          server(sim.serve(endpoint)) {
        sim.start();
        locked = sim.run_until([&] { return sim.engine->phase() == EnginePhase::Monitoring; }, 5s);
    }
    // Static because it runs in the initialiser list, before `sim` exists. Hosts and endpoints are
    // overwritten whatever the caller passed, which is why the tests can hand in `{}`.
    static bvtime_sync::SyncConfig with_endpoint(bvtime_sync::SyncConfig config,
                                                 const bvtime_sync::Endpoint& e) {
        config.hosts = test_support::sim_hosts();
        config.endpoints = {e};
        return config;
    }
    // Runs until `n` more updates have been handed to the handler.
    bool run_updates(std::size_t n) {
        // Updates accumulate from the start of the simulation, so the target is relative to what
        // has already arrived.
        const std::size_t target = sim.updates.size() + n;
        return sim.run_until([&] { return sim.updates.size() >= target; }, 60s);
    }
    double reference_error_ns() const {
        // The difference is taken before the cast, so only the small error is converted to double,
        // not two large timestamps.
        return static_cast<double>(sim.engine->clock().synced_now_predicted_ns() -
                                   sim.sim->true_reference_ns());
    }

    bvtime_sync::Endpoint endpoint;
    EngineSim sim;
    test_support::SimServer& server;
    bool locked = false;
};

TEST(SyncMonitoringTest, TheFrequencyEstimatorIsFedFromTheThirdLockedRoundOn) {
    LockedSim s({});
    ASSERT_TRUE(s.locked);
    std::vector<std::size_t> fed;
    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(s.run_updates(1));
        fed.push_back(s.sim.engine->frequency_estimator().sample_count());
    }
    // One count per monitoring update: the first two rounds add no sample, the third and fourth
    // add one each.
    EXPECT_EQ(fed, (std::vector<std::size_t>{0, 0, 1, 2}));
}

TEST(SyncMonitoringTest, TheSampleLogIsTrimmedBackToItsKeepOnceItHoldsMoreThanTwice) {
    LockedSim s({});
    ASSERT_TRUE(s.locked);
    std::vector<std::size_t> sizes{s.sim.engine->sample_log().size()};
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(s.run_updates(1));
        sizes.push_back(s.sim.engine->sample_log().size());
    }
    // Each round adds 10 samples to the 15 held at the lock. 25 is not more than twice 15 and
    // stays; the next round makes 35, which exceeds 30 and is cut back to 15.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{15, 25, 15, 25}));
}

TEST(SyncMonitoringTest, ThreeDeadRoundsInARowReRaceAndAnAnsweredRoundResetsTheCount) {
    {
        SCOPED_TRACE("silent from the lock on");
        test_support::LogCapture capture;
        LockedSim s({});
        ASSERT_TRUE(s.locked);
        // Silenced only after the lock, because the lock itself needs answered rounds.
        s.server.silent = true;
        ASSERT_TRUE(
            s.sim.run_until([&] { return count_of(capture.all_text(), "Re-race trigger") == 1; }, 60s));
        const std::string log = capture.all_text();
        for (int n = 1; n <= 3; ++n)
            EXPECT_NE(
                log.find(fmt::format("debug bvtime_sync::sync: Monitor ping timeout (dead_rounds={})", n)),
                std::string::npos);
        EXPECT_NE(
            log.find("warning bvtime_sync::sync: Re-race trigger: dead_rounds=3 last_success=Some(7)s ago; "
                     "re-racing all endpoints"),
            std::string::npos)
            << log;
        // Each dead round costs the 2000 ms pause plus the 400 ms timeout, so the third ends at
        // 7235.04 ms. That is also why the log line reports a last success 7 s ago.
        EXPECT_NEAR(s.sim.elapsed_ms(), 35.04 + 3 * 2400.0, 0.01);
        // Connecting earns 1 and locking 3, and each dead round takes 1 away, which leaves 1.
        EXPECT_EQ(s.sim.engine->score("a"), 1 + 3 - 3);
        EXPECT_EQ(s.sim.updates.back().phase, EnginePhase::Reconnecting);
        // The lock is only 7 s old: the sweep races again at once.
        ASSERT_TRUE(s.sim.run_until([&] { return s.sim.sim->connect_times("a.").size() == 2; }, 1s));
        EXPECT_NEAR(s.sim.sim->connect_times("a.").back(), 35.04 + 3 * 2400.0, 0.01);
    }
    {
        SCOPED_TRACE("an answered round between");
        test_support::LogCapture capture;
        LockedSim s({});
        ASSERT_TRUE(s.locked);
        s.server.mute_bursts = 2;
        // Two bursts belong to the lock and three to monitoring. Two of those three are muted, so
        // stopping at the fifth leaves the answered round in place before the next pair is muted.
        ASSERT_TRUE(s.sim.run_until([&] { return s.sim.sim->bursts().size() == 2 + 3; }, 60s));
        s.server.mute_bursts = 2;
        s.sim.run_for(10s);
        const std::string log = capture.all_text();
        // Each pair of dead rounds counts 1 and 2 afresh. Without the reset by the answered round
        // between them, the second pair would continue with 3 and trigger the re-race.
        EXPECT_EQ(count_of(log, "Monitor ping timeout (dead_rounds=1)"), 2u);
        EXPECT_EQ(count_of(log, "Monitor ping timeout (dead_rounds=2)"), 2u);
        EXPECT_EQ(count_of(log, "dead_rounds=3"), 0u);
        EXPECT_EQ(count_of(log, "Re-race trigger"), 0u);
    }
}

// Replies do arrive here but none is usable, so the round gets its own log text while following
// the same count, score and re-race rule as a silent one.
TEST(SyncMonitoringTest, ARoundWhoseRepliesAreAllInsaneIsADeadRoundNotALostTransport) {
    test_support::LogCapture capture;
    LockedSim s({});
    ASSERT_TRUE(s.locked);
    s.server.insane_every = 1;
    ASSERT_TRUE(s.sim.run_until([&] { return count_of(capture.all_text(), "Re-race trigger") == 1; }, 60s));
    const std::string log = capture.all_text();
    for (int n = 1; n <= 3; ++n)
        EXPECT_NE(log.find(fmt::format(
                      "debug bvtime_sync::sync: Monitor round without a sane reply (dead_rounds={})", n)),
                  std::string::npos)
            << log;
    EXPECT_NE(log.find("Re-race trigger: dead_rounds=3"), std::string::npos);
    EXPECT_EQ(count_of(log, "Transport lost"), 0u);
    EXPECT_EQ(s.sim.engine->score("a"), 1 + 3 - 3);
}

TEST(SyncMonitoringTest, ThirtySecondsWithoutAnAnsweredRoundReRace) {
    struct Case {
        const char* name;
        bool silent_from_start;
        std::string trigger;
    };
    // With 2.4 s per silent round, twelve rounds reach 28.8 s and the thirteenth 31.2 s, the first
    // past thirty seconds. An engine that was never answered has no last success to report, hence
    // the literal `Nones ago`.
    const Case cases[] = {
        {"silent after the lock", false,
         "Re-race trigger: dead_rounds=13 last_success=Some(31)s ago; re-racing"},
        {"never answered", true, "Re-race trigger: dead_rounds=1 last_success=Nones ago; re-racing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture capture;
        const auto endpoint = test_support::sim_endpoint("a", 0);
        auto config = test_support::sim_config({endpoint});
        // Zero turns the dead-round rule off; otherwise the third silent round would re-race long
        // before the time limit is reached.
        config.rerace_after_dead_rounds = 0;
        config.ping_timeout_ms = 400;
        EngineSim sim(test_support::clean_sim_path(), config);
        auto& server = sim.serve(endpoint);
        server.silent = c.silent_from_start;
        sim.start();
        if (!c.silent_from_start) {
            ASSERT_TRUE(sim.run_until([&] { return sim.engine->phase() == EnginePhase::Monitoring; }, 5s));
            server.silent = true;
        }
        ASSERT_TRUE(
            sim.run_until([&] { return count_of(capture.all_text(), "Re-race trigger") == 1; }, 120s));
        EXPECT_NE(capture.all_text().find(c.trigger), std::string::npos) << capture.all_text();
    }
}

TEST(SyncMonitoringTest, ASessionThatDiesReRacesAtOnceWithoutTheDeadRoundRules) {
    test_support::LogCapture capture;
    LockedSim s({});
    ASSERT_TRUE(s.locked);
    // One monitoring round proves the connection.
    ASSERT_TRUE(s.sim.run_until_monitored(10s));
    s.server.kill_sessions();
    ASSERT_TRUE(s.sim.run_until([&] { return s.sim.sim->connect_times("a.").size() == 2; }, 10s));
    EXPECT_NE(capture.all_text().find(
                  "warning bvtime_sync::sync: Transport lost (connection closed); re-racing all endpoints"),
              std::string::npos);
    EXPECT_EQ(count_of(capture.all_text(), "Re-race trigger"), 0u);
    // Raced again by the round that found it dead, two monitoring pauses after the lock.
    EXPECT_NEAR(s.sim.sim->connect_times("a.").back(), s.sim.sim->burst_times("a.").back(), 1e-9);
    // The first monitoring round starts at 2035.04 ms and takes 10.02 ms; after another 2000 ms
    // pause the next one finds the session closed at 4045.06 ms. It reconnects at that instant,
    // without sitting out a 400 ms timeout.
    EXPECT_NEAR(s.sim.sim->connect_times("a.").back(), 2035.04 + test_support::kCleanRoundMs + 2000.0, 0.01);
    // Comes after the time checks because locking again adds bursts, which would move
    // `burst_times("a.").back()`.
    ASSERT_TRUE(
        s.sim.run_until([&] { return count_of(capture.all_text(), "Lock achieved (re-race)") == 1; }, 1s));
    EXPECT_EQ(s.sim.engine->score("a"), 1 + 3 - 1 + 1 + 3);  // connect, lock, dead round, connect, lock
}

// A detected step must change the estimators' offset by the opposite amount, so that wall time
// plus offset, and with it the reference time, does not jump.
TEST(SyncMonitoringTest, AWallClockStepBeyond250MsIsRebasedAndTheReferenceTimeStaysContinuous) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> steps_ns;  // one per monitoring round
        std::uint32_t detected;
        const char* line;  // of the last step
    };
    // The limit is exclusive: exactly 250 ms is not counted. The undisturbed offset is 37.2 ms, so
    // +251 ms gives 37.2 - 251 = -213.8 and -2000 ms gives 2037.2. Going forward 1 s and back
    // returns to 37.2, but counts as two steps.
    const Case cases[] = {
        {"exactly 250 ms", {250'000'000}, 0, nullptr},
        {"251 ms",
         {251'000'000},
         1,
         "warning bvtime_sync::sync: wall-clock step detected (+251.0 ms): offset estimators re-based to "
         "-213.800 ms "
         "(step #1)"},
        {"back by 2 s",
         {-2'000'000'000},
         1,
         "warning bvtime_sync::sync: wall-clock step detected (-2000.0 ms): offset estimators re-based to "
         "2037.200 ms "
         "(step #1)"},
        {"forward 1 s and back",
         {1'000'000'000, -1'000'000'000},
         2,
         "warning bvtime_sync::sync: wall-clock step detected (-1000.0 ms): offset estimators re-based to "
         "37.200 ms "
         "(step #2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture capture;
        LockedSim s({});
        ASSERT_TRUE(s.locked);
        ASSERT_TRUE(s.run_updates(1));
        // A dead round first: the round that meets the step has exchanges and resets the count.
        s.server.mute_bursts = 1;
        // Covers the 2000 ms pause and the 400 ms timeout, and ends 100 ms into the following
        // pause.
        s.sim.run_for(2500ms);
        ASSERT_EQ(s.sim.engine->dead_rounds(), 1u);
        for (const std::int64_t step : c.steps_ns) {
            s.sim.run_for(1000ms);  // into the pause
            // Read before the step, so that it is the error the engine must still show after the
            // next round.
            const double before = s.reference_error_ns();
            s.sim.clock.step_wall(step);
            ASSERT_TRUE(s.run_updates(1));
            // Without a detected step nothing is re-based, so continuity is not compared for the
            // 250 ms case.
            if (c.detected > 0) {
                EXPECT_NEAR(s.reference_error_ns(), before, 1000.0);
            }
        }
        EXPECT_EQ(s.sim.engine->wall_steps(), c.detected);
        EXPECT_EQ(s.sim.updates.back().wall_steps, c.detected);
        EXPECT_EQ(s.sim.engine->dead_rounds(), 0u);
        EXPECT_EQ(count_of(capture.all_text(), "wall-clock step detected"), c.detected);
        if (c.line) {
            EXPECT_NE(capture.all_text().find(c.line), std::string::npos) << capture.all_text();
        }
        EXPECT_EQ(s.sim.engine->phase(), EnginePhase::Monitoring);
        EXPECT_TRUE(s.sim.engine->convergence().locked());
    }
}

}  // namespace
