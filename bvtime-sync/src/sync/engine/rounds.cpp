/*
 * Runs single ping rounds and turns their replies into clock estimates. ping_round() drops
 * unusable samples, feed_exchange() gives the rest to the estimators, and monitoring_round() wraps
 * both with the bookkeeping for dead rounds, the frequency fit and the sample log. Calibration
 * shares the first two and the wall-step handling. A wall-clock step has to be looked for after
 * the pings and before feeding, because offsets from before and after it cannot be mixed.
 */
#include <algorithm>
#include <cstdlib>

#include "bvtime_sync/sync/engine.hpp"
#include "common/log.hpp"
#include "common/saturating.hpp"
#include "sync/engine/durations.hpp"

namespace bvtime_sync {

boost::asio::awaitable<PingRoundResult> SyncEngine::ping_round(std::uint64_t count,
                                                               std::chrono::milliseconds timeout) {
    PingRoundResult result;
    if (!transport_) {
        // Without a transport the round counts as wholly failed and closed, so callers need no
        // separate case for it.
        result.failed = count;
        result.closed = true;
        co_return result;
    }
    result = co_await transport_->ping_parallel(count, timeout);
    // Must run before the exchanges are used: feed_exchange() dereferences their RTT and offset
    // without a check.
    const std::uint64_t dropped = result.sanitize();
    if (dropped > 0)
        common::log::debug(sync::kLogTarget, "dropped {} insane sample(s) (negative RTT / unordered T2,T3)",
                           dropped);
    if (!result.exchanges.empty()) path_answered_ = true;
    co_return result;
}

// Every estimator gets the same sample, so their windows describe the same exchanges. Returns what
// the convergence state says of this sample, which calibration uses to stop at the lock.
bool SyncEngine::feed_exchange(const RawExchange& exchange, std::int64_t received) {
    region_ = exchange.region;
    const std::int64_t rtt = *exchange.rtt_ns();
    const std::int64_t offset = *exchange.offset_ns();
    rtt_ewma_.observe(rtt);
    const bool locked_now = convergence_.add_sample(rtt, offset);
    offset_.add_sample(rtt, offset);
    rtt_floor_.add_sample(received, rtt);
    sample_log_.push_back(
        Sample{received, exchange.t1, exchange.t2, exchange.t3, exchange.t4, exchange.region});
    return locked_now;
}

boost::asio::awaitable<SyncEngine::MonitorOutcome> SyncEngine::monitoring_round() {
    if (!transport_) co_return MonitorOutcome::TransportLost;
    const std::uint64_t count = transport_->kind() == TransportKind::WebTransport
                                    ? config_.pings_per_round_wt
                                    : config_.pings_per_round_ws;
    // The upper bound is raised to 400 when ping_timeout_ms is smaller, so the two bounds cannot
    // cross.
    const std::uint64_t timeout_ms =
        rtt_ewma_.timeout_ms(400, std::max<std::uint64_t>(config_.ping_timeout_ms, 400));
    PingRoundResult round = co_await ping_round(count, sync_detail::millis(timeout_ms));
    if (!round.exchanges.empty() && !round.closed) note_path_proven();

    if (const auto step = detect_wall_step()) {
        // The samples are dropped because of the step, but their arrival still shows that the path
        // is alive.
        if (!round.exchanges.empty()) {
            dead_rounds_ = 0;
            last_success_ = mono_ns();
        }
        rebase_after_wall_step(*step);
        co_return MonitorOutcome::Update;
    }
    if (round.exchanges.empty()) {
        // A round cut short by a stop says nothing of the path.
        if (cancel_.is_cancelled()) co_return MonitorOutcome::TimeoutDeadRound;
        ++dead_rounds_;
        if (const auto id = active_endpoint_id()) stat(*id).note_dead_round();
        // Replies that came but were all insane are a failed round like
        // timed-out ones; only a closed connection, or a round that got
        // nothing but failures of the transport itself, ends the session.
        if (round.closed) co_return MonitorOutcome::TransportLost;
        // Timeouts outrank insane replies: a round with both is reported as timed out.
        if (round.timed_out != 0) co_return MonitorOutcome::TimeoutDeadRound;
        if (round.insane != 0) co_return MonitorOutcome::InsaneDeadRound;
        co_return MonitorOutcome::TransportLost;
    }

    dead_rounds_ = 0;
    const std::int64_t received = mono_ns();
    last_success_ = received;
    // Only the exchange with the lowest RTT goes into the frequency fit, since it was delayed
    // least on the way. The round is not empty here, so best is set after the loop.
    const RawExchange* best = nullptr;
    for (const auto& exchange : round.exchanges) {
        (void)feed_exchange(exchange, received);
        if (!best || *exchange.rtt_ns() < *best->rtt_ns()) best = &exchange;
    }
    offset_.commit_round();
    if (convergence_.locked()) {
        // Rounds without a lock neither feed the fit nor use up the skip count.
        if (freq_skip_rounds_ == 0)
            freq_.add(received, *best->rtt_ns(), *best->offset_ns());
        else
            --freq_skip_rounds_;
    }
    publish_clock();
    const std::size_t keep = sync_detail::to_size(config_.sample_log_keep);
    // Trims in bulk instead of moving the log every round. With keep at 100, 200 entries stay and
    // the 201st cuts the log to the newest 100. Subtracting avoids an overflow in keep * 2.
    if (sample_log_.size() > keep && sample_log_.size() - keep > keep)  // more than twice keep
        sample_log_.erase(sample_log_.begin(), sample_log_.end() - static_cast<std::ptrdiff_t>(keep));
    co_return MonitorOutcome::Update;
}

// Compares how far the wall clock is ahead of the monotonic one with the previous call. If that
// was 1000 ms and is now 1250, the step is 250 ms. The new difference is stored each time, so a
// step is reported once; the first call only records.
std::optional<std::int64_t> SyncEngine::detect_wall_step() {
    const std::int64_t mono = time_->monotonic_ns();
    const std::int64_t real = time_->realtime_ns();
    const std::int64_t diff = common::saturating_sub(real, mono);
    const auto previous = wall_mono_diff_ns_;
    wall_mono_diff_ns_ = diff;
    if (!previous) return std::nullopt;
    const std::int64_t step = common::saturating_sub(diff, *previous);
    const bool beyond = step > wall_step_threshold_ns_ || step < -wall_step_threshold_ns_;
    if (!beyond) return std::nullopt;
    return step;
}

// All three estimators shift by the same step before publishing, so the history survives and the
// clock is not published from a mix of old and new offsets.
void SyncEngine::rebase_after_wall_step(std::int64_t step_ns) {
    ++wall_steps_;
    offset_.shift_offsets(step_ns);
    convergence_.shift_offsets(step_ns);
    freq_.shift_offsets(step_ns);
    publish_clock();
    common::log::warn(
        sync::kLogTarget,
        "wall-clock step detected ({:+.1f} ms): offset estimators re-based to {:.3f} ms (step #{})",
        static_cast<double>(step_ns) / 1e6, offset_.offset_ms(), wall_steps_);
}

}  // namespace bvtime_sync
