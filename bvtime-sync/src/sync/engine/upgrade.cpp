/*
 * Moves the engine to a preferred endpoint, but only after the new connection has proved itself.
 * try_upgrade races the candidates, parks the winner in probe_, has side_calibrate_lock ping it,
 * and moves it into transport_ once a lock comes back. Until then transport_ and active_ stay as
 * they were, so a failed probe leaves the running connection in place. Connecting and locking
 * share one time budget, counted from the start of the call.
 */
#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "bvtime_sync/sync/engine.hpp"
#include "common/log.hpp"
#include "common/saturating.hpp"
#include "sync/engine/durations.hpp"

namespace bvtime_sync {
namespace {

// Out of the coroutine: GCC 12 mishandles constexpr locals in a coroutine frame.
constexpr int kSideLockRounds = 30;

}  // namespace

boost::asio::awaitable<bool> SyncEngine::try_upgrade(const UpdateHandler& handler) {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::int64_t started = mono_ns();
    // Only a completed switch sets last_upgrade_switch_ here, so this spacing holds back a probe
    // after a switch but not after a failed probe.
    if (last_upgrade_switch_ && sync_detail::whole_ms(common::saturating_sub(
                                    started, *last_upgrade_switch_)) < config_.upgrade_probe_interval_ms)
        co_return false;
    std::vector<Endpoint> candidates = upgrade_candidates();
    if (candidates.empty()) co_return false;

    const auto budget = sync_detail::millis(config_.monitoring_interval_ms);
    const std::int64_t deadline =
        common::saturating_add(started, std::chrono::duration_cast<std::chrono::nanoseconds>(budget).count());
    auto race = connect_endpoints(env_, candidates, race_settings());
    auto out_of_budget = env_->sleep(budget);
    // The || operator cancels the loser: index 0 carries the race's outcome, index 1 means the
    // sleep ended first.
    auto raced = co_await (std::move(race) || std::move(out_of_budget));
    if (raced.index() == 1) {
        common::log::debug(sync::kLogTarget, "Upgrade probe: no candidate connected within the {}ms budget",
                           budget.count());
        co_return false;
    }
    RaceOutcome outcome = std::get<0>(std::move(raced));
    if (!outcome.win) {
        common::log::debug(sync::kLogTarget, "Upgrade probe: preferred endpoints still unreachable: {}",
                           *outcome.error);
        stat(candidates.front().id).note_connect_failure();
        co_return false;
    }
    // The win's index is a position in the list given to the race, so it is looked up in
    // candidates and not in endpoints_.
    const Endpoint candidate = candidates[outcome.win->index];
    probe_.emplace(std::move(outcome.win->transport));
    const TransportKind kind = probe_->kind();

    // Locking gets what connecting left over: of a 5000 ms budget with 1200 ms spent, 3800 ms
    // remain. An overrun clamps to 0, which side_calibrate_lock refuses before its first ping.
    const std::int64_t side_budget_ns =
        std::max<std::int64_t>(0, common::saturating_sub(deadline, mono_ns()));
    const bool locked = co_await side_calibrate_lock(*probe_, std::chrono::nanoseconds(side_budget_ns));
    if (!locked) {
        probe_.reset();
        common::log::debug(
            sync::kLogTarget,
            "Upgrade probe: candidate '{}' connected via {} but failed to prove a lock within {}ms; "
            "keeping incumbent",
            candidate.id, kind, side_budget_ns / 1'000'000);
        stat(candidate.id).note_connect_failure();
        co_return false;
    }

    common::log::info(sync::kLogTarget, "Upgrade: endpoint '{}' proved a lock via {}; switching",
                      candidate.id, kind);
    // active_ indexes endpoints_, so the winner is found again by id; without a match active_
    // stays empty.
    active_.reset();
    for (std::size_t i = 0; i < endpoints_.size(); ++i) {
        if (endpoints_[i].id == candidate.id) {
            active_ = i;
            break;
        }
    }
    upgrade_wanted_ = !active_in_best_group();
    last_upgrade_switch_ = mono_ns();
    stat(candidate.id).note_connect();
    transport_.reset();
    transport_.emplace(std::move(*probe_));
    probe_.reset();
    // It has answered (its lock was proven on the side), and proves itself
    // as a won race's connection does.
    begin_path();
    path_answered_ = true;
    // A close during the re-baseline leaves path_calibrated_ unstamped here, yet the switch stands
    // and the handler is still called.
    if (co_await calibrate_phase("upgrade re-baseline") != CalibrationEnd::TransportClosed)
        path_calibrated_ = mono_ns();
    call(handler, true);
    co_return true;
}

// Feeds ping rounds to a detector of its own until that locks. Gives up when the connection
// closes, the deadline passes or kSideLockRounds rounds have run, whichever comes first.
boost::asio::awaitable<bool> SyncEngine::side_calibrate_lock(EngineTransport& transport,
                                                             std::chrono::nanoseconds budget) {
    ConvergenceDetector detector(sync_detail::to_size(config_.convergence_best_n),
                                 config_.convergence_consecutive, config_.convergence_tolerance_ns);
    const std::uint64_t count = transport.kind() == TransportKind::WebSocket ? config_.pings_per_round_ws
                                                                             : config_.pings_per_round_wt;
    // A configured gap of 0 becomes 1 ms, so there is a real pause between rounds.
    const auto pause = sync_detail::millis(std::max<std::uint64_t>(config_.calibration_round_gap_ms, 1));
    const auto ping_timeout = sync_detail::millis(config_.ping_timeout_ms);
    const std::int64_t deadline =
        common::saturating_add(mono_ns(), static_cast<std::int64_t>(budget.count()));

    for (int round = 0; round < kSideLockRounds; ++round) {
        const std::int64_t left = common::saturating_sub(deadline, mono_ns());
        if (left <= 0) co_return false;
        // Rounded up, so that 0.4 ms left gives a timeout of 1 ms and not 0.
        const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(left));
        PingRoundResult result = co_await transport.ping_parallel(count, std::min(left_ms, ping_timeout));
        const std::uint64_t dropped = result.sanitize();
        if (dropped > 0)
            common::log::debug(sync::kLogTarget, "side-lock dropped {} insane sample(s)", dropped);
        // Samples are used before the closed check, so a round that completes the lock counts even
        // if the connection closed during it.
        for (const auto& exchange : result.exchanges)
            if (detector.add_sample(*exchange.rtt_ns(), *exchange.offset_ns())) co_return true;
        if (result.closed) co_return false;
        if (mono_ns() >= deadline) co_return false;
        co_await env_->sleep(pause);
    }
    co_return false;
}

}  // namespace bvtime_sync
