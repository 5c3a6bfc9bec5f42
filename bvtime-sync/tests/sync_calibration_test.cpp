// The engine's calibration phase on a virtual clock against a simulated
// service. A clean round over the simulated path takes 10.02 ms (5 ms each
// way and 20 µs in the service).
#include <gtest/gtest.h>

#include "sync_test_support/engine_sim.hpp"
#include "common_test_support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using bvtime_sync::Endpoint;
using bvtime_sync::EnginePhase;
using test_support::EngineSim;
using test_support::SimPath;

using test_support::count_of;
using test_support::gaps;
using test_support::kCleanRoundMs;

SimPath clean_path() {
    return test_support::clean_sim_path();
}

// Rounds are counted from 0. With 10 pings a round the fifteenth exchange falls in round 1
// (exchanges 11 to 20); with 2 pings it falls in round 7 (exchanges 15 and 16).
TEST(SyncCalibrationTest, TheEarliestLockComesWithTheFifteenthExchange) {
    struct Case {
        const char* name;
        Endpoint endpoint;
        std::size_t lock_round;
    };
    Endpoint ws_only = test_support::sim_endpoint("w", 0);
    // Without a WebTransport URL the engine has to use WebSocket, whose calibration rounds are
    // shorter.
    ws_only.wt.reset();
    const Case cases[] = {
        {"WebTransport, 10 pings a round", test_support::sim_endpoint("a", 0), 1},
        {"WebSocket, 2 pings a round", ws_only, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture capture;
        EngineSim sim(clean_path(), test_support::sim_config({c.endpoint}));
        (void)sim.sim->server(c.endpoint.ws.value());
        // Both URLs of the endpoint lead to the one simulated server, which is registered under
        // the WebSocket URL.
        if (c.endpoint.wt) sim.sim->alias(*c.endpoint.wt, *c.endpoint.ws);
        sim.start();
        ASSERT_TRUE(sim.run_until([&] { return sim.engine->phase() == EnginePhase::Monitoring; }, 5s));
        const std::string log = capture.all_text();
        // Zero-based numbering makes the count one higher than the lock round, and an exact count
        // also shows that no round followed the lock.
        EXPECT_EQ(count_of(log, "calib round "), c.lock_round + 1) << log;
        EXPECT_NE(log.find(fmt::format("calib round {}:", c.lock_round)), std::string::npos);
        EXPECT_NE(log.find("Lock achieved (initial connect): 37.200ms offset, "), std::string::npos) << log;
        EXPECT_NE(log.find("ms lock time, 15 samples"), std::string::npos) << log;
        // The lock round's later exchanges are neither fed nor kept.
        EXPECT_EQ(sim.engine->sample_log().size(), 15u);
        // Over WebTransport that is 10 from round 0 and 5 from round 1; the other 5 of round 1 are
        // left out.
        EXPECT_EQ(sim.engine->convergence().total(), 15u);
        EXPECT_EQ(sim.engine->score(c.endpoint.id), 1 + 3);  // connect, lock
        // The lock round was published before the lock line.
        EXPECT_NEAR(
            static_cast<double>(sim.engine->clock().synced_now_predicted_ns() - sim.sim->true_reference_ns()),
            0.0, 100'000.0);
    }
}

// Ten pings meet two kinds of bad reply that do not overlap: 4 and 8 cannot be decoded, 5 and 10
// carry impossible times. That leaves 6 samples and 4 failures, of which the "insane" line names
// just its own 2.
TEST(SyncCalibrationTest, UndecodableAndInsaneRepliesAreDroppedAndCountAsFailedPings) {
    test_support::LogCapture capture;
    const auto endpoint = test_support::sim_endpoint("a", 0);
    EngineSim sim(clean_path(), test_support::sim_config({endpoint}));
    auto& server = sim.serve(endpoint);
    server.malformed_every = 4;  // pings 4 and 8 of the first round
    server.insane_every = 5;     // pings 5 and 10
    sim.start();
    // The second burst marks the end of the first round, so its summary has been logged by then.
    ASSERT_TRUE(sim.run_until([&] { return sim.sim->bursts().size() == 2; }, 5s));
    const std::string log = capture.all_text();
    EXPECT_NE(
        log.find("debug bvtime_sync::sync: dropped 2 insane sample(s) (negative RTT / unordered T2,T3)\n"
                 "debug bvtime_sync::sync: calib round 0: 6 samples, 4 failed, 0 timeouts, 10ms\n"),
        std::string::npos)
        << log;
    // The estimator is fed the same 6 samples that the log line counts.
    EXPECT_EQ(sim.engine->convergence().total(), 6u);
}

// The pause starts at 10 ms and doubles after each round without answers: 20, 40, 80, then 100
// instead of 160 under a 100 ms ceiling. Added to the 400 ms timeout this gives 420, 440, 480, 500
// and 500. The first clean round brings the pause back to 10 ms, and a ceiling of 10 ms leaves no
// room to double.
TEST(SyncCalibrationTest, TheRoundGapDoublesAfterUncleanRoundsUpToItsCeilingAndAResetFollowsACleanRound) {
    struct Case {
        std::uint64_t ceiling_ms;
        std::vector<double> expected_gaps_ms;  // between burst starts
    };
    // Five silent rounds (400 ms timeout each), then clean ones.
    const Case cases[] = {
        {100, {420, 440, 480, 500, 500, kCleanRoundMs + 10, kCleanRoundMs + 10}},
        {10, {410, 410, 410, 410, 410, kCleanRoundMs + 10, kCleanRoundMs + 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ceiling_ms);
        const auto endpoint = test_support::sim_endpoint("a", 0);
        auto config = test_support::sim_config({endpoint});
        config.ping_timeout_ms = 400;
        config.calibration_backoff_max_ms = c.ceiling_ms;
        config.convergence_consecutive = 1000;  // no lock
        EngineSim sim(clean_path(), config);
        // The first five bursts go unanswered and the server then replies normally, which supplies
        // the clean rounds for the reset.
        sim.serve(endpoint).mute_bursts = 5;
        sim.start();
        // Eight bursts have seven gaps between them, as many as each case lists.
        ASSERT_TRUE(sim.run_until([&] { return sim.sim->bursts().size() >= 8; }, 10s));
        const auto measured = gaps(sim.sim->burst_times("a."));
        ASSERT_GE(measured.size(), c.expected_gaps_ms.size());
        for (std::size_t i = 0; i < c.expected_gaps_ms.size(); ++i)
            EXPECT_NEAR(measured[i], c.expected_gaps_ms[i], 0.01) << "gap " << i;
    }
}

// Calibration gives up after 100 rounds. What it does next depends on whether there was a single
// sample: with none the engine reports Reconnecting, with some it goes on to Monitoring with the
// best estimate. The 1000 samples in the warning are 100 rounds of 10 pings.
TEST(SyncCalibrationTest, AfterTheHundredthRoundComesNoPauseButOneOfTwoWarnings) {
    struct Case {
        const char* name;
        bool silent;
        const char* warning;
        EnginePhase phase;
    };
    const Case cases[] = {
        {"no exchange at all", true,
         "warning bvtime_sync::sync: Calibration produced zero samples; staying unsynced (Reconnecting)",
         EnginePhase::Reconnecting},
        {"exchanges but no lock", false,
         "warning bvtime_sync::sync: Calibration did not converge after 1000 samples, using best estimate: "
         "37.200ms",
         EnginePhase::Monitoring},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture capture;
        const auto endpoint = test_support::sim_endpoint("a", 0);
        auto config = test_support::sim_config({endpoint});
        config.ping_timeout_ms = 400;
        config.convergence_consecutive = 1000;
        config.rerace_after_dead_rounds = 0;
        config.rerace_no_success_secs = 0;
        EngineSim sim(clean_path(), config);
        sim.serve(endpoint).silent = c.silent;
        sim.start();
        ASSERT_TRUE(sim.run_until([&] { return sim.sim->bursts().size() >= 101; }, 120s));
        // The first update handed out already carries the phase chosen at the end of the
        // calibration.
        EXPECT_EQ(sim.updates.at(0).phase, c.phase);
        EXPECT_NE(capture.all_text().find(c.warning), std::string::npos) << c.warning;
        // Round 99 is followed directly by the first monitoring pause.
        const auto times = sim.sim->burst_times("a.");
        // A silent round lasts its whole 400 ms timeout, an answered one just the round trip.
        // Adding the 2000 ms monitoring pause, and no calibration pause, gives the expected gap.
        const double round_ms = c.silent ? 400.0 : kCleanRoundMs;
        EXPECT_NEAR(times[100] - times[99], round_ms + 2000.0, 0.01);
        // Burst 101 belongs to monitoring and must not be logged as a calibration round.
        EXPECT_EQ(count_of(capture.all_text(), "calib round "), 100u);
    }
}

// Silence alone does not cut calibration short, as the connection is still open. The expected
// second connect is at 507,995 ms of virtual time, which is why the limit is 600 s.
TEST(SyncCalibrationTest, AConnectionThatNeverAnswersCalibratesForItsWholeRoundBudgetBeforeReRacing) {
    test_support::LogCapture capture(spdlog::level::info);
    const auto endpoint = test_support::sim_endpoint("a", 0);
    EngineSim sim(clean_path(), test_support::sim_config({endpoint}));
    sim.serve(endpoint).silent = true;
    sim.start();
    ASSERT_TRUE(sim.run_until([&] { return sim.sim->connect_times("a.").size() == 2; }, 600s));
    // Connected at 5 ms; 100 rounds of the 5000 ms ping timeout with 99
    // doubled-but-capped 10 ms gaps; then one monitoring pause and one dead
    // round, after which the no-success rule (no success at all) re-races.
    EXPECT_DOUBLE_EQ(sim.sim->connect_times("a.").back(), 5.0 + 100 * 5000.0 + 99 * 10.0 + 2000.0 + 5000.0);
    EXPECT_NE(capture.all_text().find("Calibration produced zero samples; staying unsynced (Reconnecting)"),
              std::string::npos);
    // "Nones" is the word None followed by the unit s: there has been no success whose age could
    // be given.
    EXPECT_NE(capture.all_text().find(
                  "Re-race trigger: dead_rounds=1 last_success=Nones ago; re-racing all endpoints"),
              std::string::npos);
}

// A connection is proved by monitoring, after its calibration: one closed
// before, answered or not, is a failed connect.
TEST(SyncCalibrationTest, AConnectionClosedMidCalibrationEndsItAfterThatRoundAndCountsAsAFailedConnect) {
    test_support::LogCapture capture;
    const auto endpoint = test_support::sim_endpoint("a", 0);
    EngineSim sim(clean_path(), test_support::sim_config({endpoint}));
    auto& server = sim.serve(endpoint);
    sim.start();
    // The first round is answered, the later ones not: the third round is in
    // flight (rounds of 5000 ms, a 10 ms gap) when the server closes the session.
    ASSERT_TRUE(sim.run_until([&] { return sim.sim->bursts().size() == 1; }, 1s));
    server.silent = true;
    // Round 1 runs from about 25 ms to 5025 ms and round 2 from 5035 ms to 10035 ms, so 7 s later
    // the engine is in the middle of round 2.
    sim.run_for(7s);
    server.kill_sessions();
    // Answers are switched on again before the engine reconnects, so that the next calibration can
    // lock.
    server.silent = false;
    const std::size_t rounds_before = count_of(capture.all_text(), "calib round");
    ASSERT_TRUE(sim.run_until([&] { return sim.sim->connect_times("a.").size() == 2; }, 60s));
    const std::string log = capture.all_text();
    // The round in flight still runs to its timeout and is logged; no further one starts. It ends
    // at 10,035 ms, and with the connect at 5 ms that is the 10030 ms in the message below.
    EXPECT_EQ(count_of(log, "calib round") - rounds_before, 1u) << log;
    EXPECT_NE(log.find("warning bvtime_sync::sync: Transport lost 10030ms after connecting, before a monitoring "
                       "round proved it (connection closed): endpoint 'a' via WebTransport counts as a failed "
                       "connect; re-racing in 1000ms (attempt 1)"),
              std::string::npos)
        << log;
    // The answered first round did produce samples, so the warning about having none must not
    // appear.
    EXPECT_EQ(count_of(log, "Calibration produced zero samples"), 0u);
    EXPECT_DOUBLE_EQ(sim.sim->connect_times("a.").back(),
                     5.0 + test_support::kCleanRoundMs + 2 * (10.0 + 5000.0) + 1000.0);
    // The calibration the close cut short was the run's first: the next is a re-race's.
    ASSERT_TRUE(sim.run_until([&] { return count_of(capture.all_text(), "Lock achieved (re-race)") == 1; }, 60s));
    EXPECT_EQ(count_of(capture.all_text(), "Lock achieved (initial connect)"), 0u);
}

// Samples taken across a step mix two wall-clock readings, so the round under way is thrown away
// and measured again without a pause.
TEST(SyncCalibrationTest, AWallClockStepCostsItsRoundAndTheNextStartsAtOnce) {
    test_support::LogCapture capture;
    const auto endpoint = test_support::sim_endpoint("a", 0);
    auto config = test_support::sim_config({endpoint});
    config.convergence_consecutive = 1000;
    EngineSim sim(clean_path(), config);
    sim.serve(endpoint);
    sim.start();
    ASSERT_TRUE(sim.run_until([&] { return sim.sim->bursts().size() == 8; }, 5s));  // round 7 under way
    // The count before the step; if it is the same once the next round starts, nothing of the
    // stepped round was fed.
    const std::size_t fed_before = sim.engine->convergence().total();
    sim.clock.step_wall(1'000'000'000);
    ASSERT_TRUE(sim.run_until([&] { return sim.sim->bursts().size() == 9; }, 5s));
    const auto measured = gaps(sim.sim->burst_times("a."));
    // Gap 6 ends where round 7 starts, before the step, and still has its 10 ms pause; gap 7 spans
    // the stepped round and has none.
    EXPECT_NEAR(measured[6], kCleanRoundMs + 10, 0.01);
    EXPECT_NEAR(measured[7], kCleanRoundMs, 0.01);  // no pause after the step
    EXPECT_EQ(sim.engine->convergence().total(), fed_before);
    EXPECT_EQ(sim.engine->wall_steps(), 1u);
    // The wall clock moved ahead by 1000 ms, so the offset to the same service falls from 37.2 ms
    // to 37.2 - 1000 = -962.8 ms.
    EXPECT_NE(
        capture.all_text().find(
            "wall-clock step detected (+1000.0 ms): offset estimators re-based to -962.800 ms (step #1)"),
        std::string::npos)
        << capture.all_text();
    // The reference time did not move with the wall clock.
    EXPECT_NEAR(
        static_cast<double>(sim.engine->clock().synced_now_predicted_ns() - sim.sim->true_reference_ns()),
        0.0, 100'000.0);
}

// With no sample there is no offset to apply, yet an anchor is published all the same. Only a
// frequency known beforehand makes that clock count as disciplined.
TEST(SyncCalibrationTest, AnEmptyFirstRoundPublishesTheWallClockDisciplinedOnlyWithASeed) {
    for (const bool seeded : {false, true}) {
        SCOPED_TRACE(seeded ? "seeded" : "unseeded");
        const auto endpoint = test_support::sim_endpoint("a", 0);
        auto config = test_support::sim_config({endpoint});
        config.ping_timeout_ms = 400;
        EngineSim sim(clean_path(), config);
        sim.serve(endpoint).mute_bursts = 1;
        // Given before start() so that the first publish can use it. The first number is in parts
        // per billion: 12,000 becomes the rate 12e-6 checked below.
        if (seeded) sim.engine->set_frequency_seed({12'000.0, 800.0});
        sim.start();
        ASSERT_TRUE(sim.run_until([&] { return sim.sim->bursts().size() == 2; }, 5s));
        const auto anchor = sim.engine->clock().anchor();
        ASSERT_TRUE(anchor.has_value());
        // Offset 0: the anchor carries the wall clock unchanged.
        EXPECT_EQ(anchor->ref_ns - anchor->mono_ns, EngineSim::kReal0 - EngineSim::kMono0);
        EXPECT_EQ(sim.engine->clock().is_disciplined(), seeded);
        if (seeded) {
            EXPECT_DOUBLE_EQ(anchor->rate, 12e-6);
        }
    }
}

// The reason in the line follows from the calibration's place in the run: the first is the initial
// connect, and the one after a lost session is a re-race.
TEST(SyncCalibrationTest, TheLockLineNamesWhyTheCalibrationRan) {
    test_support::LogCapture capture(spdlog::level::info);
    const auto endpoint = test_support::sim_endpoint("a", 0);
    EngineSim sim(clean_path(), test_support::sim_config({endpoint}));
    auto& server = sim.serve(endpoint);
    sim.start();
    ASSERT_TRUE(sim.run_until([&] { return sim.engine->phase() == EnginePhase::Monitoring; }, 5s));
    server.kill_sessions();
    // Waits for the second lock line, as the phase alone could still be that of the first
    // connection.
    ASSERT_TRUE(sim.run_until([&] { return count_of(capture.all_text(), "Lock achieved") == 2; }, 10s));
    const std::string log = capture.all_text();
    const auto first = log.find("Lock achieved (initial connect): ");
    const auto second = log.find("Lock achieved (re-race): ");
    ASSERT_NE(first, std::string::npos) << log;
    ASSERT_NE(second, std::string::npos) << log;
    // Both lines being present is not enough; the initial connect has to come first.
    EXPECT_LT(first, second);
}

}  // namespace
