// The published reference time across a re-race whose first calibration
// rounds bring no exchange: it carries on from the last anchor instead of
// falling back to the raw wall clock.
#include <gtest/gtest.h>

#include <cmath>

#include "sync_test_support/engine_sim.hpp"
#include "common_test_support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using bvtime_sync::EnginePhase;
using test_support::count_of;
using test_support::EngineSim;

TEST(SyncReferenceContinuityTest, EmptyRoundsAfterAReRaceKeepTheReferenceTimeWhileRateAndStateUpdate) {
    test_support::LogCapture capture(spdlog::level::info);
    const auto endpoint = test_support::sim_endpoint("a", 0);
    EngineSim sim(test_support::clean_sim_path(), test_support::sim_config({endpoint}));
    auto& server = sim.serve(endpoint);
    sim.engine->set_frequency_seed({12'000.0, 800.0});
    sim.start();
    // Three minutes in, the measured frequency (0 here) has replaced the seed.
    sim.run_for(180s);
    ASSERT_TRUE(sim.engine->frequency_estimator().usable());
    ASSERT_NEAR(sim.engine->clock().anchor()->rate, 0.0, 1e-7);
    auto error_ns = [&] {
        return static_cast<double>(sim.engine->clock().synced_now_predicted_ns() -
                                   sim.sim->true_reference_ns());
    };
    ASSERT_LT(std::abs(error_ns()), 100'000.0);

    // The session dies; the next one's first three calibration rounds (5 s
    // each) bring nothing.
    server.kill_sessions();
    server.mute_bursts = 1 + 3;  // the round that finds the session dead, then three
    double worst_ns = 0.0;
    std::optional<std::int64_t> calibrating_since;
    std::size_t empty_publishes = 0;
    for (int step = 0; step < 250; ++step) {
        sim.run_for(100ms);
        worst_ns = std::max(worst_ns, std::abs(error_ns()));
        const bool empty_calibration =
            sim.engine->phase() == EnginePhase::Calibrating && sim.engine->convergence().total() == 0;
        if (empty_calibration && !calibrating_since) calibrating_since = sim.clock.now_ns();
        if (empty_calibration && sim.engine->clock().anchor()->mono_ns >= *calibrating_since) {
            ++empty_publishes;
            // The frequency estimator was reset: the seed disciplines again.
            EXPECT_DOUBLE_EQ(sim.engine->clock().anchor()->rate, 12e-6);
            EXPECT_TRUE(sim.engine->clock().is_disciplined());
        }
    }
    EXPECT_GT(empty_publishes, 90u);  // 100 ms samples over two empty rounds after the first
    // Without carrying the anchor on, the reference time would have dropped
    // by the whole 37.2 ms offset and come back at the first exchange.
    EXPECT_LT(worst_ns, 1'000'000.0);
    EXPECT_EQ(count_of(capture.all_text(), "Lock achieved (re-race)"), 1u);
}

}  // namespace
