/*
 * Brings a newly adopted connection from its first ping to a clock lock, or to a best estimate
 * once a fixed number of rounds is used up. It wipes what the estimators hold, then loops: ping,
 * check for a wall-clock step, feed the exchanges, commit the round, publish the clock. The result
 * tells the caller whether the connection closed on the way; both other ends let the run loop go
 * on to monitoring unless it was cancelled.
 */
#include <algorithm>

#include "bvtime_sync/sync/engine.hpp"
#include "common/log.hpp"
#include "common/saturating.hpp"
#include "sync/engine/durations.hpp"

namespace bvtime_sync {
namespace {

// Out of the coroutine: GCC 12 mishandles constexpr locals in a coroutine frame.
constexpr int kCalibrationRounds = 100;

}  // namespace

boost::asio::awaitable<SyncEngine::CalibrationEnd> SyncEngine::calibrate_phase(std::string reason) {
    phase_ = EnginePhase::Calibrating;
    convergence_.clear();
    path_given_up_ = false;
    reset_path_windows();
    freq_.reset();
    // The first two locked monitoring rounds stay out of the frequency fit: monitoring_round()
    // counts this down before it calls freq_.add().
    freq_skip_rounds_ = 2;
    sample_log_.clear();
    calibration_started_ = mono_ns();
    if (!transport_) co_return CalibrationEnd::TransportClosed;

    const auto timeout = sync_detail::millis(config_.ping_timeout_ms);
    const std::uint64_t count = transport_->kind() == TransportKind::WebTransport
                                    ? config_.pings_per_round_wt
                                    : config_.pings_per_round_ws;
    // At least 1 ms, because a gap of 0 would stay 0 when doubled and failing rounds would never
    // slow down.
    const std::uint64_t base = std::max<std::uint64_t>(config_.calibration_round_gap_ms, 1);
    const std::uint64_t ceiling = std::max(base, config_.calibration_backoff_max_ms);
    std::uint64_t gap = base;

    for (int index = 0; index < kCalibrationRounds; ++index) {
        if (cancel_.is_cancelled()) co_return CalibrationEnd::Unlocked;
        const std::int64_t round_start = mono_ns();
        PingRoundResult round = co_await ping_round(count, timeout);
        common::log::debug(sync::kLogTarget, "calib round {}: {} samples, {} failed, {} timeouts, {:.0f}ms",
                           index, round.exchanges.size(), round.failed, round.timed_out,
                           static_cast<double>(common::saturating_sub(mono_ns(), round_start)) / 1e6);
        if (!round.exchanges.empty()) last_success_ = mono_ns();
        // A closed connection answers no later round: the caller re-races.
        if (round.closed) co_return CalibrationEnd::TransportClosed;

        // This round's exchanges may have been stamped on either side of the step, so none is fed.
        // The continue still uses up one round and starts the next without a gap.
        if (const auto step = detect_wall_step()) {
            rebase_after_wall_step(*step);
            continue;
        }

        const std::int64_t received = mono_ns();
        bool locked_now = false;
        for (const auto& exchange : round.exchanges) {
            locked_now = feed_exchange(exchange, received);
            if (locked_now) break;
        }
        // Has to come before publish_clock(), which reads the committed offset.
        offset_.commit_round();
        publish_clock();

        if (locked_now) {
            const double lock_ms =
                calibration_started_
                    ? std::max(
                          0.0,
                          static_cast<double>(common::saturating_sub(received, *calibration_started_)) / 1e6)
                    : 0.0;
            phase_ = EnginePhase::Monitoring;
            last_lock_ = mono_ns();
            dead_rounds_ = 0;
            if (const auto id = active_endpoint_id()) stat(*id).note_lock();
            common::log::info(sync::kLogTarget,
                              "Lock achieved ({}): {:.3f}ms offset, {:.1f}ms lock time, {} samples", reason,
                              offset_.offset_ms(), lock_ms, convergence_.total());
            co_return CalibrationEnd::Locked;
        }

        // With base 50 and ceiling 300, failing rounds wait 100, 200, 300 and 300 ms, and one
        // clean round brings back 50. Comparing with half the ceiling first keeps gap * 2 from
        // overflowing.
        gap = (round.failed == 0 && round.timed_out == 0) ? base : (gap > ceiling / 2 ? ceiling : gap * 2);
        if (index + 1 < kCalibrationRounds)
            co_await env_->sleep(std::chrono::milliseconds(sync_detail::millis(gap)));
    }

    if (convergence_.total() == 0) {
        common::log::warn(sync::kLogTarget,
                          "Calibration produced zero samples; staying unsynced (Reconnecting)");
        phase_ = EnginePhase::Reconnecting;
        co_return CalibrationEnd::Unlocked;
    }
    common::log::warn(sync::kLogTarget,
                      "Calibration did not converge after {} samples, using best estimate: {:.3f}ms",
                      convergence_.total(), offset_.offset_ms());
    // Monitoring goes on without a lock: its rounds feed the same convergence state, so the lock
    // can still come there.
    phase_ = EnginePhase::Monitoring;
    co_return CalibrationEnd::Unlocked;
}

}  // namespace bvtime_sync
