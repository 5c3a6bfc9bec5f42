/*
 * Turns the collected bench data into a logged report and a single pass or fail. The log, the
 * jitter statistics, the residuals and the final state of the input engine are printed first, with
 * times shown relative to the pre-roll start or the scheduled stop. The residual summary and the
 * first loss after the stop are worked out along the way and used again by the verdicts at the
 * end.
 */
#include "commands/loopback/report.hpp"

#include <cmath>

#include "commands/loopback/residual_stats.hpp"
#include "common/log.hpp"
#include "common/number_text.hpp"

namespace bv_gateway::commands::loopback_bench {
namespace {

namespace core = bv_gateway_core;
using common::number_text::fixed;
using common::number_text::Sign;
constexpr const char* kTarget = "bv_gateway";

// An idle engine is reported as "Lost"; every phase other than locked or idle counts as
// "Acquiring".
const char* phase_name(const core::InputLockPhase& phase) {
    if (phase.is<core::InputLockPhase::Locked>()) return "Locked";
    if (phase.is<core::InputLockPhase::Idle>()) return "Lost";
    return "Acquiring";
}

}  // namespace

bool report(const ReportInputs& in, SharedBenchLog& shared_log,
            bv_gateway_runtime::emitter::SharedJitter& jitter,
            common::LabelledMutex<core::InputEngine>& engine) {
    // This lock and the next are held until the function returns, because bench and stats are read
    // down to the verdicts. The engine is locked only for the few lines that need it.
    auto log = shared_log.lock();
    auto stats = jitter.lock();
    const auto& bench = *log;

    common::log::info(kTarget, "── loopback report ({} fps, {} s roll) ──", in.frame_rate,
                      fixed(in.duration_s, 0));
    common::log::info(kTarget, "input: {} {}, {} lock(s), {} drift re-anchor(s), {} signal-lost",
                      bench.arrivals, in.unit_word, bench.locks.size(), bench.reanchors.size(),
                      bench.losses.size());
    if (!bench.locks.empty()) {
        common::log::info(kTarget, "first lock {} ms after preroll start",
                          fixed(bench.locks.front().first - in.preroll_start, 0));
    } else {
        common::log::error(kTarget, "the tracker NEVER LOCKED");
    }
    if (!bench.gaps.empty()) {
        common::log::info(kTarget, "arrival gaps > 60 ms (t − preroll start, duration):");
        for (const auto& [t, gap] : bench.gaps) {
            common::log::info(kTarget, "  {} ms  gap {} ms", fixed(t - in.preroll_start, 0, Sign::Always, 9),
                              fixed(gap, 0));
        }
    }
    // A single lock without a loss is already covered by the first-lock line. Locks are listed
    // first and losses after them, so the two groups are not merged by time.
    if (bench.locks.size() >= 2 || !bench.losses.empty()) {
        common::log::info(kTarget, "lock/loss timeline (t − preroll start):");
        for (const auto& [t, position] : bench.locks) {
            common::log::info(kTarget, "  {} ms  LOCK at position {} ms",
                              fixed(t - in.preroll_start, 0, Sign::Always, 9), fixed(position, 0));
        }
        for (const double t : bench.losses) {
            common::log::info(kTarget, "  {} ms  LOST", fixed(t - in.preroll_start, 0, Sign::Always, 9));
        }
    }
    // Without samples the figures are NaN; they are logged as such and make the residual verdict
    // fail.
    const auto residual = residual_stats(in.residuals);
    common::log::info(
        kTarget,
        "residual (tracked − emitted) over {} samples: mean {} ms  spread rms {} ms  p99 |·| {} ms  "
        "worst {} ms",
        residual.samples, fixed(residual.mean, 2, Sign::Always), fixed(residual.spread_rms, 2),
        fixed(residual.p99, 2), fixed(residual.worst, 2, Sign::Always));

    // Takes the first logged loss strictly after the stop. A loss exactly at the stop counts as
    // mid-roll instead, so no loss falls under both verdicts.
    std::optional<double> stop_loss;
    for (const double t : bench.losses) {
        if (t > in.scheduled_stop) {
            stop_loss = t - in.scheduled_stop;
            break;
        }
    }
    if (stop_loss) {
        common::log::info(kTarget, "signal-lost {} ms after the scheduled stop", fixed(*stop_loss, 0));
    } else {
        common::log::warn(kTarget, "no signal-lost after the scheduled stop");
    }
    {
        auto input = engine.lock();
        const auto deadline = input->next_deadline_ref_ms();
        // Stays empty when the engine has no deadline, which the log line shows in its debug form.
        const std::optional<double> after_stop =
            deadline ? std::optional<double>(*deadline - in.scheduled_stop) : std::nullopt;
        common::log::info(kTarget, "tracker end state: {}, next deadline {} ms after stop",
                          phase_name(input->phase), common::number_text::debug(after_stop));
    }
    common::log::info(kTarget, "last received messages (t − scheduled stop):");
    for (const auto& [t, label] : bench.tail) {
        common::log::info(kTarget, "  {} ms  {}", fixed(t - in.scheduled_stop, 2, Sign::Always, 9), label);
    }
    // Only the MTC emitter is handed these statistics; the LTC output worker is not, so the line
    // appears only if there is a summary.
    if (const auto summary = stats->summary()) {
        const auto [p50, p99, max] = *summary;
        common::log::info(kTarget, "emit-leg timing over {} events: |err| p50 {} ms, p99 {} ms, max {} ms",
                          stats->samples.size(), fixed(p50, 3), fixed(p99, 3), fixed(max, 3));
    }

    const bool locked = !bench.locks.empty();
    bool loss_mid_roll = false;
    for (const double t : bench.losses)
        loss_mid_roll = loss_mid_roll || t <= in.scheduled_stop;
    // Exactly one lock is required, so a tracker that never locked fails here as well as in the
    // first verdict.
    const bool held = bench.locks.size() == 1 && bench.reanchors.empty() && !loss_mid_roll;
    // The two limits catch different faults. Residuals swinging between +60 and −60 ms average 0
    // and pass the mean test, but their p99 of 60 ms fails.
    const bool close = std::isfinite(residual.mean) && std::abs(residual.mean) < 25.0 && residual.p99 < 50.0;
    // False when no loss followed the stop. A loss 1200 ms after it passes; one at 1600 ms is
    // still recorded by the bench but fails.
    const bool stopped = stop_loss && *stop_loss < 1500.0;
    const std::pair<bool, const char*> verdicts[] = {
        {locked, "locked"},
        {held, "held (single lock, no drift/loss mid-roll)"},
        {close, "residual (|mean| < 25 ms, p99 < 50 ms)"},
        {stopped, "stop detected (< 1.5 s)"},
    };
    bool all = true;
    // Goes through every verdict even after a failure, so the log shows all of them.
    for (const auto& [pass, name] : verdicts) {
        common::log::info(kTarget, "  {} {}", pass ? "PASS" : "FAIL", name);
        all = all && pass;
    }
    return all;
}

}  // namespace bv_gateway::commands::loopback_bench
