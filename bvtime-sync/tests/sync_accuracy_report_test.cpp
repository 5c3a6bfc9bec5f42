// Ten simulated minutes on a realistic path, printed as a report: lock and
// discipline times, the reference error against the service's true clock,
// the frequency found, hold-over once the service vanishes, and every jump
// of the published reference time. Not timed: virtual time only. Run it
// with --gtest_filter='SyncAccuracyReport.*' to read the report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "sync_test_support/engine_sim.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::EngineSim;

// One change of the published anchor. size_ms is the new reference time minus what the previous
// anchor predicted for the same instant, so a positive value is a leap forward.
struct Jump {
    double at_s;
    double size_ms;
    std::string cause;
};

// A frequency fit with its standard error. Both stay zero when no update carried a fit, which
// check() rejects because 0 is 12 ppm from the truth.
struct Fit {
    double ppm = 0.0;
    double se_ppm = 0.0;
};

// The two optional times stay empty when the event did not happen within the run. holdover_ms
// keeps its sign, while the mean, p95, max and worst values are taken from absolute errors.
struct Report {
    std::optional<double> lock_s, disciplined_s;
    double mean_ms = 0, p95_ms = 0, max_ms = 0;
    std::size_t samples = 0;
    Fit before_rerace, at_end;
    double holdover_ms = 0;
    double worst_after_rerace_ms = 0;
    std::uint32_t wall_steps = 0;
    std::vector<Jump> jumps;
};

// The service runs 37.2 ms ahead of the host and gains 12 µs each second. Uneven delay shifts a
// measured offset by half the difference between the two ways, so 5 ms of asymmetry can hide an
// error of 2.5 ms; the flag chooses whether that bias is fixed for a session or varies from ping
// to ping.
test_support::SimPath report_path(bool asymmetry_per_session) {
    test_support::SimPath path;
    path.true_offset_ns = 37'200'000;
    path.drift_ppm = 12.0;
    path.base_delay = 10ms;
    path.jitter_mean = 1ms;
    path.asymmetry = 5ms;
    path.asymmetry_per_session = asymmetry_per_session;
    path.loss = 0.01;
    path.spike_probability = 0.02;
    path.spike = 80ms;
    return path;
}

// Script (elapsed seconds): wall clock +1 s at 240, -2 s at 360, the
// session dies at 420 (re-race), the service vanishes at 540, end at 600.
Report run_ten_minutes(const test_support::SimPath& path) {
    constexpr std::int64_t step_forward_at = 240, step_back_at = 360, rerace_at = 420, vanish_at = 540,
                           end_at = 600;
    const auto endpoint = test_support::sim_endpoint("a", 0);
    EngineSim sim(path, test_support::sim_config({endpoint}), 2026);
    auto& server = sim.serve(endpoint);
    sim.start();

    Report report;
    std::optional<bvtime_sync::ClockAnchor> last_anchor;
    std::vector<double> errors_ms;  // |error| every 100 ms while the service answers, after the lock
    std::string pending_cause;
    // Published reference minus the service's true clock, in milliseconds; positive means the
    // published time is ahead.
    auto error_ms = [&] {
        return static_cast<double>(sim.engine->clock().synced_now_predicted_ns() -
                                   sim.sim->true_reference_ns()) /
               1e6;
    };
    // Not each update carries a fit, so the search goes from the newest back to the first one that
    // does.
    auto latest_fit = [&] {
        for (auto it = sim.updates.rbegin(); it != sim.updates.rend(); ++it)
            if (it->fit_freq_ppm) return Fit{*it->fit_freq_ppm, it->fit_se_ppm.value_or(0.0)};
        return Fit{};
    };
    // Looked at whenever nothing is ready: catches every publish.
    auto watch = [&] {
        const auto anchor = sim.engine->clock().anchor();
        // The very first anchor has nothing to be compared with and so yields no jump.
        if (anchor && last_anchor && !(*anchor == *last_anchor)) {
            // Moves the old anchor forward to the new anchor's instant at the old rate. With dt =
            // 2 s and a rate of 12e-6 the prediction is the old reference plus 2 s plus 24 µs;
            // whatever remains is the jump.
            const double dt = static_cast<double>(anchor->mono_ns - last_anchor->mono_ns);
            const double extrapolated =
                static_cast<double>(last_anchor->ref_ns) + dt + dt * last_anchor->rate;
            const double jump_ms = (static_cast<double>(anchor->ref_ns) - extrapolated) / 1e6;
            // The first anchor change after a scripted event is recorded however small it is, so
            // the report shows each event's effect. Other changes need more than 0.5 ms and are
            // labelled "round".
            if (!pending_cause.empty() || std::abs(jump_ms) > 0.5)
                report.jumps.push_back({sim.clock.elapsed_ms() / 1000.0, jump_ms,
                                        pending_cause.empty() ? "round" : pending_cause});
            pending_cause.clear();
        }
        // Stands outside the comparison so that the first anchor is stored too, and an empty one
        // does not erase the last known.
        if (anchor) last_anchor = anchor;
        if (!report.lock_s && sim.engine->convergence().locked())
            report.lock_s = sim.clock.elapsed_ms() / 1000.0;
        if (!report.disciplined_s && sim.engine->clock().is_disciplined())
            report.disciplined_s = sim.clock.elapsed_ms() / 1000.0;
        // Never satisfied on purpose: the watcher just looks on, and each run_until call lasts its
        // full 100 ms.
        return false;
    };
    // Steps of 100 ms, 6000 in all. Integer division gives tenths 2400 to 2409 the same second,
    // 240, so the events below also ask for on_second in order to fire once.
    for (std::int64_t tenth = 1; tenth <= end_at * 10; ++tenth) {
        sim.clock.run_until(watch, 100ms);
        const std::int64_t second = tenth / 10;
        const bool on_second = tenth % 10 == 0;
        if (on_second && second == step_forward_at) {
            sim.clock.step_wall(1'000'000'000);
            pending_cause = "wall step +1 s";
        }
        if (on_second && second == step_back_at) {
            sim.clock.step_wall(-2'000'000'000);
            pending_cause = "wall step -2 s";
        }
        if (on_second && second == rerace_at) {
            // Read before the sessions are killed, so it is the estimate reached on the first
            // session's 420 s.
            report.before_rerace = latest_fit();
            server.kill_sessions();
            pending_cause = "re-race";
        }
        if (on_second && second == vanish_at) {
            report.at_end = latest_fit();
            // Existing sessions end and both transports refuse new ones before virtual time moves
            // on, so the engine cannot get back and the last 60 s are pure hold-over.
            server.kill_sessions();
            server.wt = server.ws =
                test_support::SimConnect{test_support::SimConnect::Outcome::Fail, 5ms, "gone"};
        }
        // Sampling starts at the first step that sees the lock and ends before 540 s, which keeps
        // hold-over out of the mean, p95 and max.
        if (report.lock_s && second < vanish_at) errors_ms.push_back(std::abs(error_ms()));
        if (second >= rerace_at && second < rerace_at + 20)
            report.worst_after_rerace_ms = std::max(report.worst_after_rerace_ms, std::abs(error_ms()));
    }
    report.holdover_ms = error_ms();
    report.wall_steps = sim.engine->current_update().wall_steps;
    // The percentile index and back() as the maximum both rely on ascending order.
    std::sort(errors_ms.begin(), errors_ms.end());
    report.samples = errors_ms.size();
    if (!errors_ms.empty()) {
        report.mean_ms =
            std::accumulate(errors_ms.begin(), errors_ms.end(), 0.0) / static_cast<double>(errors_ms.size());
        // Rounds the rank down: with 5000 samples 0.95 * 4999 is 4749.05, so element 4749 is
        // taken. The check for an empty vector above keeps size() - 1 from wrapping around.
        report.p95_ms = errors_ms[static_cast<std::size_t>(0.95 * static_cast<double>(errors_ms.size() - 1))];
        report.max_ms = errors_ms.back();
    }
    return report;
}

// On a clean path with the same drift: seconds from the lock until the
// measured frequency disciplines the clock.
double clean_path_time_to_disciplined_after_lock() {
    // Returns -1 when the lock does not come within 10 s or the discipline not within 300 s after
    // it; the value is printed but not checked.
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

// Missing times print as -1, which no real elapsed time can be.
void print(const char* title, const Report& r) {
    std::printf("-- %s --\n", title);
    std::printf("time to lock:          %.3f s\n", r.lock_s.value_or(-1));
    std::printf("time to disciplined:   %.3f s (%.3f s after lock)\n", r.disciplined_s.value_or(-1),
                r.disciplined_s.value_or(-1) - r.lock_s.value_or(0));
    std::printf("reference |error| after lock, service up (%zu samples at 100 ms):\n", r.samples);
    std::printf("                       mean %.3f ms, p95 %.3f ms, max %.3f ms\n", r.mean_ms, r.p95_ms,
                r.max_ms);
    std::printf("frequency before the re-race: %.3f ppm (fit s.e. %.3f) vs 12.000 true: error %+.3f ppm\n",
                r.before_rerace.ppm, r.before_rerace.se_ppm, r.before_rerace.ppm - 12.0);
    std::printf(
        "frequency before the service vanished (2 min after the re-race): %.3f ppm (s.e. %.3f): "
        "error %+.3f ppm\n",
        r.at_end.ppm, r.at_end.se_ppm, r.at_end.ppm - 12.0);
    std::printf("hold-over error:       %+.3f ms after 60 s without the service\n", r.holdover_ms);
    std::printf("worst |error| in the 20 s after the re-race: %.3f ms\n", r.worst_after_rerace_ms);
    std::printf("wall steps handled:    %u\n", r.wall_steps);
    std::printf("jumps at publishes (scripted events, and any round above 0.5 ms):\n");
    for (const auto& jump : r.jumps)
        std::printf("  t=%8.3f s  %+8.3f ms  %s\n", jump.at_s, jump.size_ms, jump.cause.c_str());
}

// The limits that turn the report into a test. A run without a lock counts as 1e9 s and fails the
// first one.
void check(const Report& r) {
    // A lost calibration ping holds its round for the 5 s ping timeout.
    EXPECT_LT(r.lock_s.value_or(1e9), 15.0);
    EXPECT_LT(r.max_ms, 2.5 + 1.0);  // half the largest asymmetry plus sub-millisecond
    // The allowance grows with the fit's own uncertainty: a standard error of 0.2 ppm permits 1.1
    // ppm. The fixed 0.5 ppm keeps a very small standard error from making the limit too strict.
    for (const Fit& fit : {r.before_rerace, r.at_end})
        EXPECT_LT(std::abs(fit.ppm - 12.0), 3.0 * fit.se_ppm + 0.5);
    // A frequency wrong by 1 ppm adds just 0.06 ms in 60 s, so nearly the whole allowance is for
    // the offset error present when the service vanished.
    EXPECT_LT(std::abs(r.holdover_ms), 2.5 + 1.0);
    EXPECT_EQ(r.wall_steps, 2u);
    // Covers the wall steps as well: moving the host's clock by 1 s or 2 s must leave the
    // published reference within 3.5 ms of its course.
    for (const auto& jump : r.jumps)
        EXPECT_LT(std::abs(jump.size_ms), 2.5 + 1.0) << jump.cause << " at " << jump.at_s;
}

// The two runs differ only in how the asymmetry is drawn. Both reports are printed before either
// is checked, so the figures can be read when a limit is missed.
TEST(SyncAccuracyReport, TenSimulatedMinutesOnAJitteryAsymmetricLossyPath) {
    const Report per_session = run_ten_minutes(report_path(true));
    const Report per_ping = run_ten_minutes(report_path(false));
    std::printf("\n== accuracy report: 10 simulated minutes ==\n");
    std::printf("path: offset +37.2 ms, service clock +12 ppm against the host, 10 ms base delay,\n");
    std::printf("      exponential jitter (mean 1 ms each way), 1%% loss, 2%% spikes of +80 ms,\n");
    std::printf("      asymmetry up to 5 ms; wall +1 s at 240 s, -2 s at 360 s, session dies at 420 s,\n");
    std::printf("      service gone at 540 s\n");
    std::printf("clean path, same drift: disciplined %.3f s after lock\n",
                clean_path_time_to_disciplined_after_lock());
    print("asymmetry drawn once per session (0-5 ms)", per_session);
    print("asymmetry drawn per ping (0-5 ms)", per_ping);
    std::printf("== end of report ==\n");
    check(per_session);
    check(per_ping);
}

}  // namespace
