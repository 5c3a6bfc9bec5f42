/*
 * Turns each engine report into the shared quality record, the ever-disciplined latch, an
 * occasional seed save and a log line, and turns the record into the quality sent upstream.
 * on_clock_update runs on the engine task and writes the record under its lock; source_clock_of
 * takes the present time as an argument, so the age is that at the moment of asking, not of the
 * round.
 */
#include "clock/bvtime/round_handler.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "clock/bvtime/log_target.hpp"
#include "common/log.hpp"
#include "common/log_line.hpp"
#include "common/number_text.hpp"

namespace bv_gateway_runtime::clock::bvtime {

// With no floor and a windowed best of 12 ms, the result of a locked round is 6 ms; a zero,
// negative or non-finite value is passed over for the next in order.
double offset_uncertainty_ms(const bvtime_sync::ClockUpdate& update) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    if (!update.locked) return kInfinity;
    const std::array<std::optional<double>, 4> rtts{update.rtt_floor_ms, update.min_rtt_ms, update.srtt_ms,
                                                    update.last_rtt_ms};
    for (const auto& rtt : rtts) {
        if (rtt && std::isfinite(*rtt) && *rtt > 0.0) return 0.5 * *rtt;
    }
    return kInfinity;
}

bv_gateway_core::SourceClock source_clock_of(const Quality& quality, double drift_quality_ppm,
                                             std::int64_t now_mono_ns) {
    bv_gateway_core::SourceClock out;
    out.offset_uncertainty_ms = quality.offset_uncertainty_ms;
    out.freq_uncertainty_ppm = drift_quality_ppm;
    if (quality.last_new_sample) {
        // A sample instant later than now_mono_ns gives age 0; a negative age would become a huge
        // number in the unsigned cast below.
        const std::int64_t age_ns =
            now_mono_ns > *quality.last_new_sample ? now_mono_ns - *quality.last_new_sample : 0;
        out.last_sync_age_ms = static_cast<std::uint64_t>(age_ns / 1'000'000);
    } else {
        out.last_sync_age_ms = bv_gateway_core::SourceClock::kNeverSynced;
    }
    // Without a lock, one recorded sample instant is enough for Degraded, even if no lock was ever
    // held; Acquiring is left for a record with none.
    if (quality.locked) {
        out.lock_state = bv_gateway_core::ClockLockState::Locked;
    } else if (!quality.last_new_sample) {
        out.lock_state = bv_gateway_core::ClockLockState::Acquiring;
    } else {
        out.lock_state = bv_gateway_core::ClockLockState::Degraded;
    }
    return out;
}

RoundHandler::RoundHandler(SharedQuality quality, std::shared_ptr<std::atomic<bool>> ever_disciplined,
                           std::optional<std::filesystem::path> seed_path,
                           std::shared_ptr<const bvtime_sync::platform::TimeSource> time)
    : quality_(std::move(quality)),
      ever_disciplined_(std::move(ever_disciplined)),
      seed_path_(std::move(seed_path)),
      time_(std::move(time)) {}

void RoundHandler::on_clock_update(const bvtime_sync::ClockUpdate& update) {
    {
        auto quality = quality_->lock();
        // A lock is a sync, also one whose calibration started the count afresh.
        const bool relocked =
            update.locked && (!quality->locked || update.samples < quality->samples);
        // Must run before the fields below are overwritten, since it compares with the previous
        // round. Going from 40 samples to 8 refreshes the instant when locked and leaves it alone
        // when not; after that, 9 samples count as new again.
        if (update.samples > quality->samples || relocked) quality->last_new_sample = time_->monotonic_ns();
        // Fewer samples without a lock: the engine started afresh and the age
        // keeps its origin.
        quality->samples = update.samples;
        quality->locked = update.locked;
        quality->offset_uncertainty_ms = offset_uncertainty_ms(update);
        quality->freq_from_seed = update.freq_from_seed;
    }
    // The latch is set here and not cleared, so BvtimeClock::now_ref_ms keeps giving times after a
    // lock is lost.
    if (update.locked) ever_disciplined_->store(true, std::memory_order_relaxed);

    // Called after the quality lock is released, so a slow file write does not hold up readers of
    // the record.
    save_seed_if_due(update);

    if (update.locked && update.after_round) {
        using common::number_text::debug;
        const std::array fields{
            common::log::plain_field("offset_ms", debug(update.offset_ms)),
            common::log::plain_field("rtt_ms", debug(update.last_rtt_ms)),
            common::log::plain_field(
                "floor_ms", debug(update.rtt_floor_ms.value_or(std::numeric_limits<double>::quiet_NaN()))),
            common::log::plain_field("samples", std::to_string(update.samples)),
        };
        common::log::write(spdlog::level::info, kLogTarget, "bvtime round", fields);
    }
}

void RoundHandler::save_seed_if_due(const bvtime_sync::ClockUpdate& update) {
    if (!seed_path_ || !update.fit_freq_ppm || !update.fit_se_ppm) return;
    const double quality_ppm = *update.fit_se_ppm;
    // The save rule uses monotonic time, which wall-clock steps do not disturb; the file gets
    // realtime, because monotonic readings do not carry over a reboot.
    const std::int64_t now = time_->monotonic_ns();
    if (!seed_save_due(quality_ppm, last_save_, now)) return;
    store_freq_seed(*seed_path_, FreqSeedFile{.freq_ppm = *update.fit_freq_ppm,
                                              .quality_ppm = quality_ppm,
                                              .saved_at_unix_ms = unix_ms(time_->realtime_ns())});
    // A failed write counts as a save too: it is retried when the rule holds again.
    last_save_ = SeedSave{now, quality_ppm};
}

}  // namespace bv_gateway_runtime::clock::bvtime
