/*
 * Holds the shared state of the sync engine and the small decisions its phases rely on: back-off,
 * jitter, path proof, when to race again and which endpoints would be an upgrade. The phase
 * coroutines feed the estimators; current_update() turns these into a report for the handler, and
 * publish_clock() turns them into the published clock. A connection enters through adopt(), which
 * starts its proof state afresh, and leaves through drop_transport(). active_ is an index into
 * endpoints_, so it has to be looked up again whenever that list is rebuilt.
 */
#include "bvtime_sync/sync/engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>

#include "bvtime_sync/clock/publish.hpp"
#include "common/saturating.hpp"
#include "common/utf8_lossy.hpp"
#include "sync/engine/durations.hpp"

namespace bvtime_sync {

using sync_detail::millis;
using sync_detail::to_size;

namespace {

// Lower groups are better, so an endpoint without a group ranks behind the numbered ones.
constexpr std::uint32_t kNoGroup = std::numeric_limits<std::uint32_t>::max();

std::uint32_t group_rank(const Endpoint& endpoint) {
    return endpoint.group.value_or(kNoGroup);
}

// A list that is empty or has no groups gives kNoGroup, so an ungrouped active endpoint then
// counts as being in the best group.
std::uint32_t best_group(const std::vector<Endpoint>& list) {
    std::uint32_t best = kNoGroup;
    for (const auto& endpoint : list)
        best = std::min(best, group_rank(endpoint));
    return best;
}

// Mixes the bits with wrapping unsigned arithmetic, so that inputs differing in a few low bits,
// such as two close clock readings, give unrelated results.
std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Saturates instead of overflowing: above 9223372036854 ms the product no longer fits in 64 signed
// bits. A window of 30000 ms gives 30000000000 ns.
std::int64_t floor_window_ns(std::uint64_t window_ms) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (window_ms > max / 1'000'000) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(window_ms * 1'000'000);
}

}  // namespace

std::string_view display_name(EnginePhase phase) noexcept {
    switch (phase) {
        case EnginePhase::Idle:
            return "Idle";
        case EnginePhase::Connecting:
            return "Connecting";
        case EnginePhase::Calibrating:
            return "Calibrating";
        case EnginePhase::Monitoring:
            return "Monitoring";
        case EnginePhase::Reconnecting:
            return "Reconnecting";
    }
    // Reached only by a value outside the enumerators. Without a default case, a compiler can warn
    // when a new phase is not handled above.
    return "Idle";
}

std::ostream& operator<<(std::ostream& os, EnginePhase phase) {
    return os << display_name(phase);
}

// Each difference is taken between stamps of one clock, so the offset between the two clocks
// cancels out. With t1 = 100, t2 = 5030, t3 = 5040 and t4 = 180 the result is 80 - 10 = 70.
std::int64_t Sample::rtt_ns() const {
    return common::saturating_sub(common::saturating_sub(t4, t1), common::saturating_sub(t3, t2));
}

// Members are initialised in the order the class declares them, so env_ must come before time_ and
// jitter_seed_, and config_ before the estimators built from it. A null env falls back to the
// system environment. The offset window is never smaller than the best-n count or 3: with best-n 8
// and a configured window of 5 it holds 8.
SyncEngine::SyncEngine(SyncConfig config, std::shared_ptr<EngineEnvironment> env)
    : env_(env ? std::move(env) : system_environment()),
      time_(env_->time_source()),
      config_(std::move(config)),
      endpoints_(config_.effective_endpoints()),
      convergence_(to_size(config_.convergence_best_n), config_.convergence_consecutive,
                   config_.convergence_tolerance_ns),
      offset_(std::max<std::size_t>({to_size(config_.convergence_best_n), to_size(config_.offset_window), 3}),
              to_size(config_.convergence_best_n), std::clamp(config_.offset_alpha, 0.0, 1.0)),
      freq_(to_size(config_.freq_window), to_size(config_.freq_min_samples), config_.freq_min_span_s,
            config_.freq_max_se_ppm),
      rtt_floor_(floor_window_ns(config_.rtt_floor_window_ms)),
      clock_(time_),
      jitter_seed_(env_->draw_jitter_seed()) {}

std::int64_t SyncEngine::mono_ns() const {
    return time_->monotonic_ns();
}

std::optional<TransportKind> SyncEngine::active_kind() const {
    if (!transport_) return std::nullopt;
    return transport_->kind();
}

// Looks the id up without operator[], which would add an entry; an endpoint not seen yet scores 0.
std::int32_t SyncEngine::score(const std::string& endpoint_id) const {
    const auto found = stats_.find(endpoint_id);
    return found == stats_.end() ? 0 : found->second.score;
}

EndpointStat& SyncEngine::stat(const std::string& endpoint_id) {
    return stats_[endpoint_id];
}

// Takes the bytes up to the first NUL, or the whole array when there is none, so a full-length
// region needs no terminator.
std::string SyncEngine::region_str() const {
    const auto end = std::find(region_.begin(), region_.end(), std::uint8_t{0});
    return common::utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(region_.data()),
                                                       static_cast<std::size_t>(end - region_.begin())));
}

// An index past the end counts as no endpoint, since endpoints_ can be rebuilt shorter while
// active_ still holds an old position.
std::optional<std::string> SyncEngine::active_endpoint_id() const {
    if (!active_ || *active_ >= endpoints_.size()) return std::nullopt;
    return endpoints_[*active_].id;
}

void SyncEngine::reset_path_windows() {
    offset_.clear();
    rtt_floor_.clear();
}

ClockUpdate SyncEngine::current_update() const {
    ClockUpdate update;
    if (!sample_log_.empty()) update.last_rtt_ms = static_cast<double>(sample_log_.back().rtt_ns()) / 1e6;
    update.offset_ms = offset_.offset_ms();
    if (const auto min_rtt = offset_.min_rtt()) update.min_rtt_ms = static_cast<double>(*min_rtt) / 1e6;
    if (const auto floor = rtt_floor_.floor(mono_ns()))
        update.rtt_floor_ms = static_cast<double>(*floor) / 1e6;
    update.srtt_ms = rtt_ewma_.srtt_ns() / 1e6;
    update.phase = phase_;
    update.region = region_str();
    update.samples = static_cast<std::uint32_t>(convergence_.total());  // reported truncated to 32 bits
    update.wall_steps = wall_steps_;
    // A path given up reports unlocked at once, although the convergence state keeps its lock
    // until the next calibration clears it.
    update.locked = convergence_.locked() && !path_given_up_;

    const auto& seed = freq_.seed();
    // A usable fit wins, then the seed, then the fit that is not usable yet. With such a fit at
    // 12500 ppb and a seed of 8000 ppb, freq_ppm is 8.0 and freq_from_seed is set, while
    // fit_freq_ppm still shows 12.5.
    if (freq_.valid()) {
        const bool usable = freq_.usable();
        update.fit_freq_ppm = freq_.slope_ppb() / 1000.0;
        update.fit_se_ppm = freq_.se_ppb() / 1000.0;
        update.disciplined = usable || seed.has_value();
        update.freq_from_seed = !usable && seed.has_value();
        update.freq_ppm = update.freq_from_seed ? seed->freq_ppb / 1000.0 : *update.fit_freq_ppm;
        update.freq_quality_ppm = update.freq_from_seed ? seed->quality_ppb / 1000.0 : *update.fit_se_ppm;
    } else {
        // Without a fit or a seed the rate is 0 and its quality infinite, so a reader can tell an
        // unknown rate from a measured 0.
        update.disciplined = update.freq_from_seed = seed.has_value();
        update.freq_ppm = seed ? seed->freq_ppb / 1000.0 : 0.0;
        update.freq_quality_ppm = seed ? seed->quality_ppb / 1000.0 : std::numeric_limits<double>::infinity();
    }
    return update;
}

void SyncEngine::call(const UpdateHandler& handler, bool after_round) const {
    if (!handler) return;
    ClockUpdate update = current_update();
    update.after_round = after_round;
    handler(std::move(update));
}

void SyncEngine::publish_clock() {
    // The regular path is also taken when there is no anchor yet, because there is then nothing to
    // carry on from.
    const bool nothing_measured = offset_.window().empty() && !offset_.committed().has_value();
    const auto previous = clock_.anchor();
    if (!nothing_measured || !previous) {
        bvtime_sync::publish_clock(clock_, offset_, freq_);
        return;
    }
    // Nothing measured on this path yet (a re-race or re-baseline whose first
    // rounds brought no exchange): carry the reference time on from the last
    // anchor rather than falling back to the raw wall clock, which would jump
    // by the host's whole clock error and back again at the first exchange.
    const std::int64_t mono = time_->monotonic_ns();
    const std::int64_t real = time_->realtime_ns();
    const std::int64_t dt = common::saturating_sub(mono, previous->mono_ns);
    const auto drift =
        common::saturating_cast<std::int64_t>(std::round(static_cast<double>(dt) * previous->rate));
    // The published value is an offset to the wall clock, so the carried time is computed first
    // and the wall clock taken off below. From an anchor at mono 1000 and ref 5000 with rate 0,
    // mono 3000 carries to 7000; with the wall clock at 6900 the offset is 100.
    const std::int64_t carried = common::saturating_add(common::saturating_add(previous->ref_ns, dt), drift);
    const PublishedFrequency f = published_frequency(freq_);
    clock_.publish({common::saturating_sub(carried, real), f.rate, f.quality_ppm, f.disciplined});
}

// Draws from 0 to max_ms, both included. The largest max_ms needs its own return, as max_ms + 1
// would wrap to 0 and the modulo would divide by zero. The seed keeps engines that read the same
// monotonic time from having to draw the same delay.
std::uint64_t SyncEngine::jitter_draw(std::uint64_t max_ms) const {
    if (max_ms == 0) return 0;
    const std::uint64_t x = splitmix64(static_cast<std::uint64_t>(mono_ns()) ^ jitter_seed_);
    if (max_ms == std::numeric_limits<std::uint64_t>::max()) return x;
    return x % (max_ms + 1);
}

std::chrono::milliseconds SyncEngine::rerace_jitter() const {
    return millis(jitter_draw(config_.rerace_jitter_max_ms));
}

std::chrono::milliseconds SyncEngine::upgrade_first_jitter() const {
    return millis(jitter_draw(config_.upgrade_first_jitter_max_ms));
}

std::vector<Endpoint> SyncEngine::race_order() const {
    return without_lost_kinds(bvtime_sync::race_order(endpoints_, stats_), stats_, config_.prefer_webtransport);
}

void SyncEngine::forget_lost_kinds() {
    for (auto& [id, stat] : stats_)
        stat.lost_unproven.reset();
}

// Each call moves the back-off one step on. With a cap of 10000 the delays are 1000, 2000, 4000,
// 8000, 10000 and then stay there; a cap below 1000 is raised to it. note_path_proven() and a new
// run() start the series again.
std::uint64_t SyncEngine::next_reconnect_delay_ms() {
    const std::uint64_t cap_ms = std::max<std::uint64_t>(config_.reconnect_backoff_max_ms, 1000);
    reconnect_delay_ms_ = reconnect_delay_ms_ == 0       ? 1000
                          : reconnect_delay_ms_ > cap_ms / 2 ? cap_ms
                                                             : std::min(reconnect_delay_ms_ * 2, cap_ms);
    return reconnect_delay_ms_;
}

void SyncEngine::begin_path() {
    path_answered_ = false;
    path_proven_ = false;
    path_started_ = mono_ns();
    path_calibrated_.reset();
}

// A path is proven by a good monitoring round or by lasting long enough after calibration. Before
// calibrate_step() has set path_calibrated_, only the first can apply.
bool SyncEngine::path_proven_by_now() const {
    if (path_proven_) return true;
    return path_calibrated_ &&
           std::chrono::nanoseconds(common::saturating_sub(mono_ns(), *path_calibrated_)) >=
               sync_detail::kProvenAfterCalibration;
}

// The back-off is forgotten here and not on connecting, so an endpoint that accepts connections
// and then loses them keeps being retried more slowly.
void SyncEngine::note_path_proven() {
    if (path_proven_) return;
    path_proven_ = true;
    failed_races_ = 0;
    reconnect_delay_ms_ = 0;
}

// Either trigger is switched off by a setting of 0. With the time trigger on, a path without any
// recorded success fires at once. Seconds are cut to whole ones, so a limit of 30 does not fire at
// 29.9.
bool SyncEngine::should_rerace() const {
    if (config_.rerace_after_dead_rounds != 0 && dead_rounds_ >= config_.rerace_after_dead_rounds)
        return true;
    if (config_.rerace_no_success_secs == 0) return false;
    if (!last_success_) return true;
    const std::int64_t elapsed_s = common::saturating_sub(mono_ns(), *last_success_) / 1'000'000'000;
    return elapsed_s >= 0 && static_cast<std::uint64_t>(elapsed_s) >= config_.rerace_no_success_secs;
}

bool SyncEngine::active_in_best_group() const {
    if (!active_ || *active_ >= endpoints_.size()) return false;
    return group_rank(endpoints_[*active_]) == best_group(endpoints_);
}

// Only strictly better groups qualify, and ungrouped endpoints never do. With the active one in
// group 2 and others in 0, 2 and none, just the one in 0 is returned. Without an active endpoint
// any real group counts as better.
std::vector<Endpoint> SyncEngine::upgrade_candidates() const {
    const std::uint32_t current =
        (active_ && *active_ < endpoints_.size()) ? group_rank(endpoints_[*active_]) : kNoGroup;
    std::vector<Endpoint> candidates;
    for (auto& endpoint : race_order())
        if (endpoint.group && *endpoint.group < current) candidates.push_back(std::move(endpoint));
    return candidates;
}

// While nothing is connected, the first endpoint of the race order stands in for the active one.
std::optional<std::string> SyncEngine::id_in_use(const std::vector<Endpoint>& order) const {
    if (auto id = active_endpoint_id()) return id;
    if (!order.empty()) return order.front().id;
    return std::nullopt;
}

RaceSettings SyncEngine::race_settings() const {
    return RaceSettings{
        .connect_timeout = millis(config_.connect_timeout_ms),
        .head_start = kWebTransportHeadStart,
        .stagger = millis(config_.connect_stagger_ms),
        .prefer_webtransport = config_.prefer_webtransport,
        .skip_cert_verify = config_.skip_cert_verify,
    };
}

// win.index counts in order, the list that was raced, and not in endpoints_, so the active index
// is found again by id. Passing a different list would credit the wrong endpoint.
void SyncEngine::adopt(RaceWin win, const std::vector<Endpoint>& order) {
    const std::string& id = order[win.index].id;
    stat(id).note_connect();
    active_.reset();
    for (std::size_t i = 0; i < endpoints_.size(); ++i) {
        if (endpoints_[i].id == id) {
            active_ = i;
            break;
        }
    }
    // Needs active_ set first; an id no longer found in endpoints_ leaves it empty, which also
    // asks for an upgrade.
    upgrade_wanted_ = !active_in_best_group();
    transport_.reset();
    transport_.emplace(std::move(win.transport));
    begin_path();
}

// Destroys the transport without awaiting shut_down(), which is up to the caller. Whoever still
// needs the endpoint's id or kind must read it before.
void SyncEngine::drop_transport() {
    transport_.reset();
    active_.reset();
}

}  // namespace bvtime_sync
