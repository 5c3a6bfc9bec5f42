#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bvtime_protocol/ping.hpp"
#include "bvtime_sync/clock/synced_clock.hpp"
#include "bvtime_sync/config.hpp"
#include "bvtime_sync/endpoints.hpp"
#include "bvtime_sync/sync/clock_update.hpp"
#include "bvtime_sync/sync/environment.hpp"
#include "bvtime_sync/sync/handles.hpp"
#include "bvtime_sync/sync/race.hpp"
#include "bvtime_sync/sync/stats.hpp"

namespace bvtime_sync {

namespace sync {
inline constexpr std::string_view kLogTarget = "bvtime_sync::sync";
}

// One accepted exchange as the engine keeps it: the monotonic instant (ns)
// at which its round ended, the four timestamps and the region.
struct Sample {
    std::int64_t received = 0;
    std::int64_t t1 = 0;
    std::int64_t t2 = 0;
    std::int64_t t3 = 0;
    std::int64_t t4 = 0;
    bvtime_protocol::Region region{};

    [[nodiscard]] std::int64_t rtt_ns() const;
};

// Called on the engine's task after every round; must return quickly.
using UpdateHandler = std::function<void(ClockUpdate)>;

// The time-sync client: connects to the best reachable endpoint, calibrates
// the clock on it, monitors it, re-races when it fails and probes for a
// better endpoint. Owned by one task; other threads reach it only through the
// shared handles (published clock, cancel flag, pending configuration).
class SyncEngine {
public:
    explicit SyncEngine(SyncConfig config, std::shared_ptr<EngineEnvironment> env = system_environment());
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    // Shared handles, copied by the owner before the run starts.
    [[nodiscard]] const SyncedClock& clock() const { return clock_; }
    [[nodiscard]] const CancelHandle& cancel_handle() const { return cancel_; }
    [[nodiscard]] const PendingConfig& pending() const { return pending_; }
    // The stored frequency seed; set by the owner before the run only.
    void set_frequency_seed(FrequencySeed seed) { freq_.set_seed(seed); }

    // Connects, calibrates, monitors and re-races until cancelled. Spawn it
    // on a strand (or a one-thread context): the race's attempts run beside
    // it on the same executor. A cancel ends it within about 150 ms whatever
    // it is waiting for (a race, a round's replies, an upgrade probe), and
    // its connection is closed before it returns.
    boost::asio::awaitable<void> run(UpdateHandler handler);

    [[nodiscard]] ClockUpdate current_update() const;
    [[nodiscard]] std::string region_str() const;
    [[nodiscard]] std::optional<std::string> active_endpoint_id() const;
    [[nodiscard]] EnginePhase phase() const { return phase_; }
    [[nodiscard]] const SyncConfig& config() const { return config_; }
    [[nodiscard]] const std::vector<Endpoint>& endpoints() const { return endpoints_; }
    [[nodiscard]] std::int32_t score(const std::string& endpoint_id) const;
    [[nodiscard]] std::uint32_t dead_rounds() const { return dead_rounds_; }
    [[nodiscard]] std::uint32_t wall_steps() const { return wall_steps_; }
    [[nodiscard]] bool upgrade_wanted() const { return upgrade_wanted_; }
    [[nodiscard]] std::optional<TransportKind> active_kind() const;
    [[nodiscard]] const std::vector<Sample>& sample_log() const { return sample_log_; }
    [[nodiscard]] const FrequencyEstimator& frequency_estimator() const { return freq_; }
    [[nodiscard]] const ConvergenceDetector& convergence() const { return convergence_; }

    // The jitter drawn before a re-race sweep and before the first upgrade
    // probe of a monitoring phase.
    [[nodiscard]] std::chrono::milliseconds rerace_jitter() const;
    [[nodiscard]] std::chrono::milliseconds upgrade_first_jitter() const;

    // Applies the pending configuration envelope, if any; true when it
    // changed the configuration.
    bool apply_pending_config();

private:
    enum class MonitorOutcome { Update, TimeoutDeadRound, InsaneDeadRound, TransportLost };
    enum class CalibrationEnd { Locked, Unlocked, TransportClosed };
    // How one phase of the run loop ended: go on to the next phase, start
    // the loop again with a new race, or leave the loop (cancelled).
    enum class Step { Next, Again, Stop };

    // The four phases of the run loop.
    boost::asio::awaitable<Step> connect_step(const UpdateHandler& handler, const std::vector<Endpoint>& order);
    // Ends the first calibration of a run, however it ends but for a fresh
    // configuration, with `reason` set to "re-race".
    boost::asio::awaitable<Step> calibrate_step(const UpdateHandler& handler, const std::vector<Endpoint>& order,
                                                std::string& reason);
    boost::asio::awaitable<Step> monitor_step(const UpdateHandler& handler);
    boost::asio::awaitable<Step> rerace_sweep();
    // Watches for a material configuration while connecting or calibrating,
    // and gives up the connection for it.
    boost::asio::awaitable<std::optional<std::string>> watch_config(const std::vector<Endpoint>& order) const;
    void take_swapped_config(const std::string& text, std::string_view log_line, const UpdateHandler& handler);
    // Leaves the connection for a re-race: from here until the next
    // calibration the engine reports no lock.
    void give_up_path(const UpdateHandler& handler);
    void log_transport_lost() const;
    // A connection lost before it proved itself counts as a failed connect:
    // its endpoint and kind are charged, and the loop backs off as after a
    // failed race before it races again. A server that answers a ping or two
    // and then closes gets one connection per back-off step.
    boost::asio::awaitable<Step> back_off_unproven(const UpdateHandler& handler);
    // The next delay of the failed-race back-off: 1000 ms, doubling, capped.
    std::uint64_t next_reconnect_delay_ms();
    // A new connection is in use (won a race or an upgrade probe).
    void begin_path();
    // The connection in use carried a monitoring round and stayed open: it
    // has proved itself, and the back-off starts afresh.
    void note_path_proven();
    // Proved by a monitoring round, or by living kProvenAfterCalibration
    // past its calibration: with a long monitoring interval the first round
    // may come a minute after calibration, and a connection a proxy cuts
    // after half a minute is no broken server.
    [[nodiscard]] bool path_proven_by_now() const;

    // Connect race and re-race rules. The race order leaves out the kinds
    // lost unproven; the main loop's race forgets them once it has its order.
    [[nodiscard]] std::vector<Endpoint> race_order() const;
    void forget_lost_kinds();
    [[nodiscard]] bool should_rerace() const;

    // Upgrade probing.
    [[nodiscard]] std::vector<Endpoint> upgrade_candidates() const;
    [[nodiscard]] bool active_in_best_group() const;

    // Live configuration.
    bool apply_envelope_json(std::string_view text);
    bool apply_pending_config_live();

    // Wall-clock steps: the change of (realtime - monotonic) since the last
    // call when it exceeds 250 ms, and the rebase of every stored offset.
    std::optional<std::int64_t> detect_wall_step();
    void rebase_after_wall_step(std::int64_t step_ns);

    // Empties the offset estimator and the RTT floor.
    void reset_path_windows();

    std::int64_t mono_ns() const;
    std::uint64_t jitter_draw(std::uint64_t max_ms) const;
    EndpointStat& stat(const std::string& endpoint_id);
    std::optional<std::string> id_in_use(const std::vector<Endpoint>& order) const;
    RaceSettings race_settings() const;
    void adopt(RaceWin win, const std::vector<Endpoint>& order);
    void drop_transport();
    void publish_clock();
    // Reports to the handler; `after_round` when rounds ran since the last report.
    void call(const UpdateHandler& handler, bool after_round = false) const;

    boost::asio::awaitable<bool> sleep_or_cancel(std::chrono::nanoseconds duration);
    // Completes once the engine is cancelled (looked at every 150 ms).
    boost::asio::awaitable<void> until_cancelled();
    boost::asio::awaitable<PingRoundResult> ping_round(std::uint64_t count,
                                                       std::chrono::milliseconds timeout);
    boost::asio::awaitable<CalibrationEnd> calibrate_phase(std::string reason);
    boost::asio::awaitable<MonitorOutcome> monitoring_round();
    boost::asio::awaitable<bool> try_upgrade(const UpdateHandler& handler);
    boost::asio::awaitable<bool> side_calibrate_lock(EngineTransport& transport,
                                                     std::chrono::nanoseconds budget);
    // Feeds one sane exchange to the estimators and the sample log; true when
    // it declared the lock. `received` is the round's end (monotonic ns).
    bool feed_exchange(const RawExchange& exchange, std::int64_t received);

    std::shared_ptr<EngineEnvironment> env_;
    std::shared_ptr<const platform::TimeSource> time_;
    SyncConfig config_;
    std::vector<Endpoint> endpoints_;
    std::optional<std::size_t> active_;
    std::optional<EngineTransport> transport_;
    // An upgrade probe's candidate connection while it proves a lock; a stop
    // in the middle of a probe leaves it here for the run to close.
    std::optional<EngineTransport> probe_;
    ConvergenceDetector convergence_;
    OffsetEstimator offset_;
    FrequencyEstimator freq_;
    RttFloor rtt_floor_;
    RttEwma rtt_ewma_;
    std::vector<Sample> sample_log_;
    bvtime_protocol::Region region_{'?', '?', '?'};
    std::map<std::string, EndpointStat> stats_;
    SyncedClock clock_;
    PendingConfig pending_;
    CancelHandle cancel_;
    std::uint64_t jitter_seed_;
    std::optional<std::int64_t> last_success_;
    std::optional<std::int64_t> last_lock_;
    std::optional<std::int64_t> calibration_started_;
    std::optional<std::int64_t> last_upgrade_switch_;
    std::optional<std::int64_t> wall_mono_diff_ns_;
    std::int64_t wall_step_threshold_ns_ = 250'000'000;
    std::uint32_t dead_rounds_ = 0;
    std::uint32_t freq_skip_rounds_ = 2;
    std::uint32_t wall_steps_ = 0;
    std::uint32_t failed_races_ = 0;
    std::uint64_t reconnect_delay_ms_ = 0;
    bool upgrade_wanted_ = false;
    // The path the detector's lock was measured on was given up.
    bool path_given_up_ = false;
    // The connection in use has brought at least one exchange.
    bool path_answered_ = false;
    // The connection in use has carried a monitoring round: losing it now
    // re-races at once.
    bool path_proven_ = false;
    // When the connection in use was adopted (monotonic ns).
    std::int64_t path_started_ = 0;
    // When its calibration finished (monotonic ns), if it has.
    std::optional<std::int64_t> path_calibrated_;
    EnginePhase phase_ = EnginePhase::Idle;
};

// Whether a fresh configuration removes the endpoint in use or offers a
// better group than the one it is in.
bool fresh_config_is_material(const SyncConfig& config, const std::optional<std::string>& id_in_use);

// Completes with the pending envelope text once it parses, applies as a
// version-1 envelope to a copy of `config` and is material for `id_in_use`;
// with nothing once the engine is cancelled. Looks every 150 ms.
boost::asio::awaitable<std::optional<std::string>> watch_material_config(
    std::shared_ptr<EngineEnvironment> env, PendingConfig pending, CancelHandle cancel, SyncConfig config,
    std::optional<std::string> id_in_use);

}  // namespace bvtime_sync
