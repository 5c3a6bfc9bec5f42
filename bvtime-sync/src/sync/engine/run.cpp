/*
 * Drives the engine from start to cancel as a loop of steps: connect, calibrate, monitor, then
 * sweep the old path away and race again. Each step answers Next to go on, Again to restart the
 * loop, or Stop to leave it. Long waits run beside a watcher through first_to_finish(), so that a
 * cancel, or a material new configuration during connect and calibration, ends them early. A
 * connection lost before it has proved itself is charged to its endpoint and delays the next race,
 * while a proven one is raced again without that back-off.
 */
#include <algorithm>

#include "bvtime_sync/sync/engine.hpp"
#include "common/log.hpp"
#include "common/saturating.hpp"
#include "sync/engine/durations.hpp"
#include "sync/engine/first_to_finish.hpp"

namespace bvtime_sync {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Sleeps are cut into slices of this length, which bounds how long a cancel can go unnoticed in
// them.
constexpr nanoseconds kCancelSlice = milliseconds(150);
constexpr nanoseconds kFirstProbeGrace = milliseconds(2500);

// Whole seconds, cut and not rounded: 12.9 s gives "Some(12)". A time that lies ahead of now
// counts as 0.
std::string seconds_ago(std::optional<std::int64_t> since, std::int64_t now) {
    if (!since) return "None";
    return fmt::format("Some({})",
                       std::max<std::int64_t>(0, common::saturating_sub(now, *since)) / 1'000'000'000);
}

// When the next upgrade probe is due during one monitoring phase.
struct ProbeSchedule {
    std::int64_t start_ns = 0;
    nanoseconds first_delay{0};
    bool probed = false;

    // The first probe waits for its own delay plus the grace, later ones for wait_between. With a
    // first delay of 1000 ms the first is due 3500 ms after start_ns.
    bool due(std::int64_t now, nanoseconds wait_between) const {
        const nanoseconds since(common::saturating_sub(now, start_ns));
        return probed ? since >= wait_between : since >= first_delay + kFirstProbeGrace;
    }
};

}  // namespace

// Returns true if cancelled and false once the time is up. 400 ms is slept as 150, 150 and 100 if
// the sleeps are exact. A duration of 0 still checks for a cancel.
boost::asio::awaitable<bool> SyncEngine::sleep_or_cancel(nanoseconds duration) {
    const std::int64_t start = mono_ns();
    for (;;) {
        if (cancel_.is_cancelled()) co_return true;
        const nanoseconds elapsed(common::saturating_sub(mono_ns(), start));
        if (elapsed >= duration) co_return false;
        co_await env_->sleep(std::min(duration - elapsed, kCancelSlice));
    }
}

// The watcher side of first_to_finish() for work that only a cancel should cut short.
boost::asio::awaitable<void> SyncEngine::until_cancelled() {
    while (!cancel_.is_cancelled())
        co_await env_->sleep(kCancelSlice);
}

boost::asio::awaitable<void> SyncEngine::run(UpdateHandler handler) {
    reconnect_delay_ms_ = 0;
    std::string reason = "initial connect";
    for (;;) {
        if (cancel_.is_cancelled()) break;
        (void)apply_pending_config();
        const std::vector<Endpoint> order = race_order();
        // Cleared only after race_order() has been handed stats_ with the marks in it, so a mark
        // lasts for one race.
        forget_lost_kinds();
        const Step connected = co_await connect_step(handler, order);
        if (connected == Step::Stop) break;
        if (connected == Step::Again) continue;

        const Step calibrated = co_await calibrate_step(handler, order, reason);
        if (calibrated == Step::Stop) break;
        if (calibrated == Step::Again) continue;

        // A calibration that sees the cancel itself ends as Unlocked and comes back as Next, so
        // the flag is checked again before monitoring.
        if (cancel_.is_cancelled()) break;
        const Step monitored = co_await monitor_step(handler);
        if (monitored == Step::Stop) break;
        if (monitored == Step::Again) continue;
        const Step swept = co_await rerace_sweep();
        if (swept == Step::Stop) break;
    }

    common::log::info(sync::kLogTarget, "engine cancelled; exiting run loop");
    // The closes go out before the run ends: the executor may stop next.
    if (transport_) co_await transport_->shut_down();
    // An upgrade probe may have been cut off by the cancel with its connection still open, so it
    // is closed as well.
    if (probe_) co_await probe_->shut_down();
    probe_.reset();
    drop_transport();
    last_lock_.reset();
    phase_ = EnginePhase::Idle;
    // Called after the state is cleared, so the last update the handler gets reports Idle.
    call(handler);
}

// The endpoint in use is worked out at the call, not while watching. During connect that is the
// first of order, as nothing is active yet.
boost::asio::awaitable<std::optional<std::string>> SyncEngine::watch_config(
    const std::vector<Endpoint>& order) const {
    return watch_material_config(env_, pending_, cancel_, config_, id_in_use(order));
}

void SyncEngine::take_swapped_config(const std::string& text, std::string_view log_line,
                                     const UpdateHandler& handler) {
    common::log::info(sync::kLogTarget, "{}", log_line);
    (void)apply_envelope_json(text);
    // Taken only if it is still the same text: an envelope that arrived in the meantime stays
    // pending for the next pass of the loop.
    pending_.take_if_eq(text);
    drop_transport();
    give_up_path(handler);
}

void SyncEngine::log_transport_lost() const {
    common::log::warn(sync::kLogTarget, "Transport lost ({}); re-racing all endpoints",
                      TransportError::ConnectionClosed());
}

// Marks the path as unlocked and tells the handler, but leaves the transport in place. Callers
// drop it themselves, or leave that to rerace_sweep(). calibrate_phase() clears the flag.
void SyncEngine::give_up_path(const UpdateHandler& handler) {
    path_given_up_ = true;
    phase_ = EnginePhase::Reconnecting;
    call(handler);
}

boost::asio::awaitable<SyncEngine::Step> SyncEngine::back_off_unproven(const UpdateHandler& handler) {
    // Id and kind are read first, because drop_transport() below forgets both.
    const std::optional<std::string> id = active_endpoint_id();
    const std::optional<TransportKind> kind = active_kind();
    if (id) {
        EndpointStat& charged = stat(*id);
        charged.note_connect_failure();
        // Remembers which transport kind was lost, for the race order that run() builds next.
        charged.lost_unproven = kind;
    }
    ++failed_races_;
    const std::uint64_t delay_ms = next_reconnect_delay_ms();
    const std::string when =
        path_answered_
            ? fmt::format("{}ms after connecting, before a monitoring round proved it",
                          sync_detail::whole_ms(common::saturating_sub(mono_ns(), path_started_)))
            : std::string("before its first exchange");
    common::log::warn(sync::kLogTarget,
                      "Transport lost {} ({}): endpoint '{}' via {} counts as a failed connect; re-racing in {}ms "
                      "(attempt {})",
                      when, TransportError::ConnectionClosed(), id.value_or("?"),
                      kind ? display_name(*kind) : std::string_view("?"), delay_ms, failed_races_);
    last_lock_.reset();
    dead_rounds_ = 0;
    drop_transport();
    give_up_path(handler);
    const bool cancelled = co_await sleep_or_cancel(sync_detail::millis(delay_ms));
    // Again skips rerace_sweep(): the transport is already dropped and the wait is done.
    co_return cancelled ? Step::Stop : Step::Again;
}

boost::asio::awaitable<SyncEngine::Step> SyncEngine::connect_step(const UpdateHandler& handler,
                                                                  const std::vector<Endpoint>& order) {
    phase_ = EnginePhase::Connecting;
    // If the watcher finishes first, the connect attempt is cancelled and awaited before this
    // returns, so no race is left running in the background.
    auto connected = co_await sync_detail::first_to_finish(connect_endpoints(env_, order, race_settings()),
                                                           watch_config(order));
    if (connected.index() == 1) {
        const auto text = std::get<1>(std::move(connected));
        // The watcher ends without a text only on a cancel.
        if (!text) co_return Step::Stop;
        take_swapped_config(*text,
                            "mid-connect config swap: fresh config materially differs; cancelling in-flight "
                            "connect and re-racing immediately",
                            handler);
        co_return Step::Again;
    }
    RaceOutcome outcome = std::get<0>(std::move(connected));
    if (!outcome.win) {
        // One failed race is charged to the first endpoint of the order alone, not to each one
        // that was tried.
        if (!order.empty()) stat(order.front().id).note_connect_failure();
        ++failed_races_;
        phase_ = EnginePhase::Reconnecting;
        const std::uint64_t delay_ms = next_reconnect_delay_ms();
        common::log::warn(sync::kLogTarget,
                          "All endpoints failed to connect ({}); re-racing in {}ms (attempt {})",
                          *outcome.error, delay_ms, failed_races_);
        call(handler);
        const bool cancelled = co_await sleep_or_cancel(sync_detail::millis(delay_ms));
        co_return cancelled ? Step::Stop : Step::Again;
    }
    // Read before adopt(), which moves the win away.
    const std::size_t rank = outcome.win->index;
    const TransportKind kind = outcome.win->transport.kind();
    adopt(std::move(*outcome.win), order);
    common::log::info(sync::kLogTarget, "Connected: endpoint '{}' via {} (rank {})", order[rank].id, kind,
                      rank);
    // The back-off starts afresh once this connection has proved itself.
    co_return Step::Next;
}

// reason is changed for the caller: the first calibration to run to its end is logged as the
// initial connect and later ones as a re-race. One abandoned for a new configuration leaves it as
// it is.
boost::asio::awaitable<SyncEngine::Step> SyncEngine::calibrate_step(const UpdateHandler& handler,
                                                                    const std::vector<Endpoint>& order,
                                                                    std::string& reason) {
    auto calibrated = co_await sync_detail::first_to_finish(calibrate_phase(reason), watch_config(order));
    if (calibrated.index() == 1) {
        const auto text = std::get<1>(std::move(calibrated));
        if (!text) co_return Step::Stop;
        take_swapped_config(*text,
                            "mid-calibration config swap: fresh config materially differs; abandoning "
                            "calibration and re-racing immediately",
                            handler);
        co_return Step::Again;
    }
    // The calibration ran to its end, cut short by a close or not.
    reason = "re-race";
    // A connection is proved only by monitoring, which comes after this.
    if (std::get<0>(calibrated) == CalibrationEnd::TransportClosed) co_return co_await back_off_unproven(handler);
    // Starts the time after which path_proven_by_now() accepts the path even without a good
    // monitoring round.
    path_calibrated_ = mono_ns();
    call(handler, true);
    co_return Step::Next;
}

// Each pass sleeps, applies a pending configuration, probes for an upgrade when one is wanted and
// due, and then runs one round. It leaves with Next when the path should be swept, and with Again
// when back_off_unproven() has already done so.
boost::asio::awaitable<SyncEngine::Step> SyncEngine::monitor_step(const UpdateHandler& handler) {
    nanoseconds pause = sync_detail::millis(config_.monitoring_interval_ms);
    nanoseconds wait_between = sync_detail::millis(config_.upgrade_first_jitter_max_ms);
    // No first delay here, so after a calibration the first probe is due once the grace has
    // passed.
    ProbeSchedule schedule{mono_ns(), nanoseconds(0), false};
    for (;;) {
        const bool cancelled = co_await sleep_or_cancel(pause);
        if (cancelled) co_return Step::Stop;
        if (apply_pending_config_live()) {
            pause = sync_detail::millis(config_.monitoring_interval_ms);
            wait_between = sync_detail::millis(config_.upgrade_first_jitter_max_ms);
            if (upgrade_wanted_) {
                // A new configuration may reach many clients together; the random first delay
                // spreads their probes.
                schedule = ProbeSchedule{mono_ns(), upgrade_first_jitter(), false};
                common::log::debug(sync::kLogTarget, "live config apply: first upgrade probe jittered +{}ms",
                                   std::chrono::duration_cast<milliseconds>(schedule.first_delay).count());
            }
        }
        if (upgrade_wanted_ && schedule.due(mono_ns(), wait_between)) {
            // Set before the probe starts, so the wait for the next one includes the time this one
            // takes.
            schedule = ProbeSchedule{mono_ns(), nanoseconds(0), true};
            // A cancel ends a probe or a round at once: the close must not
            // wait for replies that may never come.
            const auto probed =
                co_await sync_detail::first_to_finish(try_upgrade(handler), until_cancelled());
            if (probed.index() == 1) co_return Step::Stop;
            // A true result starts a new schedule and skips this pass's round, so the next one
            // comes after a full pause.
            if (std::get<0>(probed)) {
                schedule = ProbeSchedule{mono_ns(), nanoseconds(0), false};
                continue;
            }
        }
        const auto monitored = co_await sync_detail::first_to_finish(monitoring_round(), until_cancelled());
        if (monitored.index() == 1) co_return Step::Stop;
        const MonitorOutcome round = std::get<0>(monitored);
        if (round == MonitorOutcome::TransportLost) {
            // Decides how a loss is treated. An unproven path is charged as a failed connect and
            // waits for the back-off; a proven one goes to the sweep, whose only wait is the
            // jitter.
            if (!path_proven_by_now()) co_return co_await back_off_unproven(handler);
            log_transport_lost();
            give_up_path(handler);
            co_return Step::Next;
        }
        if (round == MonitorOutcome::Update)
            call(handler, true);
        else if (round == MonitorOutcome::TimeoutDeadRound)
            common::log::debug(sync::kLogTarget, "Monitor ping timeout (dead_rounds={})", dead_rounds_);
        else
            common::log::debug(sync::kLogTarget, "Monitor round without a sane reply (dead_rounds={})",
                               dead_rounds_);
        // Checked after every round that did not end the session, since the time limit can be
        // reached without the count of dead rounds.
        if (should_rerace()) {
            common::log::warn(sync::kLogTarget,
                              "Re-race trigger: dead_rounds={} last_success={}s ago; re-racing all endpoints",
                              dead_rounds_, seconds_ago(last_success_, mono_ns()));
            give_up_path(handler);
            co_return Step::Next;
        }
    }
}

boost::asio::awaitable<SyncEngine::Step> SyncEngine::rerace_sweep() {
    // Without a lock on record the age is 0, so the jitter is skipped unless the configured
    // minimum is 0 too. With a minimum of 60000, a lock 45 s old is swept at once and one 60 s old
    // waits for the jitter first.
    const std::uint64_t lock_age_ms =
        last_lock_ ? sync_detail::whole_ms(common::saturating_sub(mono_ns(), *last_lock_)) : 0;
    if (lock_age_ms >= config_.rerace_jitter_min_lock_age_ms && config_.rerace_jitter_max_ms != 0) {
        const milliseconds jitter = rerace_jitter();
        common::log::debug(sync::kLogTarget, "re-race jitter: sleeping {}ms before sweep", jitter.count());
        const bool cancelled = co_await sleep_or_cancel(jitter);
        if (cancelled) co_return Step::Stop;
    }
    last_lock_.reset();
    dead_rounds_ = 0;
    // The old transport is kept through the jitter and dropped only here, just before run() starts
    // the next race.
    drop_transport();
    co_return Step::Next;
}

}  // namespace bvtime_sync
