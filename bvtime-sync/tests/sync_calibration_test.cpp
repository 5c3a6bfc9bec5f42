// The engine's calibration and monitoring rounds, on a virtual clock against
// a simulated service.
#include <gtest/gtest.h>

#include "support/engine_sim.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using bvtime_sync::EnginePhase;
using test_support::EngineSim;
using test_support::SimPath;

SimPath clean_path() {
    SimPath path;
    path.true_offset_ns = 37'200'000;
    path.base_delay = 10ms;
    return path;
}

TEST(SyncCalibrationTest, LocksAtTheFifteenthExchangeInTheSecondWebTransportRound) {
    test_support::LogCapture capture;
    const auto endpoint = test_support::sim_endpoint("a", 0);
    EngineSim sim(clean_path(), test_support::sim_config({endpoint}));
    sim.serve(endpoint);
    sim.start();
    ASSERT_TRUE(sim.run_until([&] { return sim.engine->phase() == EnginePhase::Monitoring; }, 5s));
    EXPECT_NE(capture.all_text().find("Lock achieved (initial connect): 37.200ms offset"), std::string::npos)
        << capture.all_text();
    EXPECT_NE(capture.all_text().find(" 15 samples"), std::string::npos);
    EXPECT_EQ(sim.engine->sample_log().size(), 15u);
    sim.stop();
}

}  // namespace
