// Ten simulated minutes on a realistic path, printed as a report: lock and
// discipline times, the reference error against the service's true clock,
// the frequency found, hold-over once the service vanishes, and every jump
// of the published reference time. Not timed: virtual time only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "support/engine_sim.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using bvtime_sync::EnginePhase;
using test_support::EngineSim;

struct Jump {
    double at_s;
    double size_ms;
    std::string cause;
};

// On a clean path with the same drift: seconds from the lock until the
// measured frequency disciplines the clock.
double clean_path_time_to_disciplined_after_lock() {
    auto path = test_support::clean_sim_path();
    path.drift_ppm = 12.0;
    const auto endpoint = test_support::sim_endpoint("a", 0);
    EngineSim sim(path, test_support::sim_config({endpoint}));
    sim.serve(endpoint);
    sim.start();
    if (!sim.run_until([&] { return sim.engine->convergence().locked(); }, 10s)) return -1;
    const double locked_at = sim.clock.elapsed_ms();
    if (!sim.run_until([&] { return sim.engine->clock().is_disciplined(); }, 300s)) return -1;
    return (sim.clock.elapsed_ms() - locked_at) / 1000.0;
}

TEST(SyncAccuracyReport, TenSimulatedMinutesOnAJitteryAsymmetricLossyPath) {
    test_support::SimPath path;
    path.true_offset_ns = 37'200'000;
    path.drift_ppm = 12.0;
    path.base_delay = 10ms;
    path.jitter_mean = 1ms;
    path.asymmetry = 5ms;
    path.loss = 0.01;
    path.spike_probability = 0.02;
    path.spike = 80ms;

    const auto endpoint = test_support::sim_endpoint("a", 0);
    EngineSim sim(path, test_support::sim_config({endpoint}), 2026);
    auto& server = sim.serve(endpoint);
    sim.start();

    // Script (elapsed seconds): wall clock +1 s at 240, -2 s at 360, the
    // session dies at 420 (re-race), the service vanishes at 540.
    const std::int64_t step_forward_at = 240, step_back_at = 360, rerace_at = 420, vanish_at = 540,
                       end_at = 600;
    std::optional<double> lock_s, disciplined_s;
    std::optional<bvtime_sync::ClockAnchor> last_anchor;
    std::vector<Jump> jumps;
    std::vector<double> errors_ms;  // |error| every 100 ms while the service answers, after the lock
    std::string pending_cause;
    auto error_ms = [&] {
        return static_cast<double>(sim.engine->clock().synced_now_predicted_ns() -
                                   sim.sim->true_reference_ns()) /
               1e6;
    };
    // Called whenever nothing is ready: catches every publish.
    auto watch = [&] {
        const auto anchor = sim.engine->clock().anchor();
        if (anchor && last_anchor && !(*anchor == *last_anchor)) {
            const double dt = static_cast<double>(anchor->mono_ns - last_anchor->mono_ns);
            const double extrapolated =
                static_cast<double>(last_anchor->ref_ns) + dt + dt * last_anchor->rate;
            const double jump_ms = (static_cast<double>(anchor->ref_ns) - extrapolated) / 1e6;
            if (!pending_cause.empty() || std::abs(jump_ms) > 0.5)
                jumps.push_back({sim.clock.elapsed_ms() / 1000.0, jump_ms,
                                 pending_cause.empty() ? "round" : pending_cause});
            pending_cause.clear();
        }
        if (anchor) last_anchor = anchor;
        if (!lock_s && sim.engine->convergence().locked()) lock_s = sim.clock.elapsed_ms() / 1000.0;
        if (!disciplined_s && sim.engine->clock().is_disciplined())
            disciplined_s = sim.clock.elapsed_ms() / 1000.0;
        return false;
    };
    auto latest_fit_ppm = [&] {
        for (auto it = sim.updates.rbegin(); it != sim.updates.rend(); ++it)
            if (it->fit_freq_ppm) return *it->fit_freq_ppm;
        return 0.0;
    };
    double freq_before_rerace_ppm = 0.0;
    double worst_reference_after_rerace_ms = 0.0;
    for (std::int64_t tenth = 1; tenth <= end_at * 10; ++tenth) {
        sim.clock.run_until(watch, 100ms);
        const std::int64_t second = tenth / 10;
        if (tenth % 10 == 0 && second == step_forward_at) {
            sim.clock.step_wall(1'000'000'000);
            pending_cause = "wall step +1 s";
        }
        if (tenth % 10 == 0 && second == step_back_at) {
            sim.clock.step_wall(-2'000'000'000);
            pending_cause = "wall step -2 s";
        }
        if (tenth % 10 == 0 && second == rerace_at) {
            freq_before_rerace_ppm = latest_fit_ppm();
            server.kill_sessions();
            pending_cause = "re-race";
        }
        if (tenth % 10 == 0 && second == vanish_at) {
            server.kill_sessions();
            server.wt = server.ws =
                test_support::SimConnect{test_support::SimConnect::Outcome::Fail, 5ms, "gone"};
        }
        if (lock_s && second < vanish_at) errors_ms.push_back(std::abs(error_ms()));
        if (second >= rerace_at && second < rerace_at + 20)
            worst_reference_after_rerace_ms = std::max(worst_reference_after_rerace_ms, std::abs(error_ms()));
    }
    const double holdover_ms = error_ms();
    const auto update = sim.engine->current_update();
    const double freq_ppm = latest_fit_ppm();
    const double clean_disciplined_after_lock_s = clean_path_time_to_disciplined_after_lock();

    std::vector<double> sorted = errors_ms;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_FALSE(sorted.empty());
    const double mean =
        std::accumulate(sorted.begin(), sorted.end(), 0.0) / static_cast<double>(sorted.size());
    const double p95 = sorted[static_cast<std::size_t>(0.95 * static_cast<double>(sorted.size() - 1))];
    const double max = sorted.back();

    std::printf("\n== accuracy report: 10 simulated minutes ==\n");
    std::printf("path: offset +37.2 ms, drift +12 ppm, 10 ms base delay, exp jitter mean 1 ms each way,\n");
    std::printf("      asymmetry 0-5 ms, 1%% loss, 2%% spikes of +80 ms\n");
    std::printf("time to lock:          %.3f s\n", lock_s.value_or(-1));
    std::printf("time to disciplined:   %.3f s (%.3f s after lock)\n", disciplined_s.value_or(-1),
                disciplined_s.value_or(-1) - lock_s.value_or(0));
    std::printf("reference |error| after lock, service up (%zu samples at 100 ms):\n", sorted.size());
    std::printf("                       mean %.3f ms, p95 %.3f ms, max %.3f ms\n", mean, p95, max);
    std::printf("  (clean path, same drift: disciplined %.3f s after lock)\n",
                clean_disciplined_after_lock_s);
    std::printf(
        "frequency before the re-race (fit over the last 90 locked rounds): %.3f ppm vs 12.000 ppm true "
        "(error %+.3f ppm)\n",
        freq_before_rerace_ppm, freq_before_rerace_ppm - 12.0);
    std::printf("frequency at the end (fit over the 2 min since the re-race): %.3f ppm (error %+.3f ppm)\n",
                freq_ppm, freq_ppm - 12.0);
    std::printf("hold-over error:       %.3f ms after %lld s without the service\n", holdover_ms,
                static_cast<long long>(end_at - vanish_at));
    std::printf("worst |error| in the 20 s after the re-race: %.3f ms\n", worst_reference_after_rerace_ms);
    std::printf("wall steps handled:    %u\n", update.wall_steps);
    std::printf("jumps at publishes (scripted events, and any round above 0.5 ms):\n");
    for (const auto& jump : jumps)
        std::printf("  t=%8.3f s  %+8.3f ms  %s\n", jump.at_s, jump.size_ms, jump.cause.c_str());
    std::printf("== end of report ==\n");

    EXPECT_LT(lock_s.value_or(1e9), 1.0);
    EXPECT_LT(max, 2.5 + 1.0);  // half the largest asymmetry plus sub-millisecond
    EXPECT_LT(std::abs(freq_before_rerace_ppm - 12.0), 0.5);
    EXPECT_LT(std::abs(freq_ppm - 12.0), 2.0);
    EXPECT_LT(std::abs(holdover_ms), 2.5 + 1.0);
    EXPECT_EQ(update.wall_steps, 2u);
    for (const auto& jump : jumps)
        EXPECT_LT(std::abs(jump.size_ms), 2.5 + 1.0) << jump.cause << " at " << jump.at_s;
}

}  // namespace
