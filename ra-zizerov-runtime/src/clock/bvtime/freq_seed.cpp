/*
 * Reads, writes and judges the small JSON record that carries a measured frequency from one run to
 * the next. Loading parses the text and then judges it, worsening the stored quality by its age
 * before comparing it with the limit. Saving is split in two: seed_save_due decides and
 * store_freq_seed writes. The current time is passed in by the caller, so nothing here reads a
 * clock.
 */
#include "clock/bvtime/freq_seed.hpp"

#include <cmath>

#include "clock/bvtime/log_target.hpp"
#include "common/json/compact_writer.hpp"
#include "common/json/value.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/record/text.hpp"
#include "support/file_io.hpp"

namespace bv_gateway_runtime::clock::bvtime {
namespace {

namespace record = common::record;

// Built on the first call and kept until the process exits, so the returned reference stays valid.
const record::Record<FreqSeedFile>& seed_record() {
    static const record::Record<FreqSeedFile> description(
        "FreqSeedFile", {
                            record::required("freq_ppm", &FreqSeedFile::freq_ppm),
                            record::required("quality_ppm", &FreqSeedFile::quality_ppm),
                            record::required("saved_at_unix_ms", &FreqSeedFile::saved_at_unix_ms),
                        });
    return description;
}

constexpr double kMsPerDay = 86'400'000.0;

}  // namespace

common::json::Result<FreqSeedFile> parse_freq_seed(std::string_view text) {
    return record::read_text(seed_record(), text);
}

std::optional<std::string> freq_seed_text(const FreqSeedFile& seed) {
    if (!std::isfinite(seed.freq_ppm) || !std::isfinite(seed.quality_ppm)) return std::nullopt;
    common::json::Object members;
    members.push_back({"freq_ppm", common::json::Value::f64(seed.freq_ppm)});
    members.push_back({"quality_ppm", common::json::Value::f64(seed.quality_ppm)});
    members.push_back({"saved_at_unix_ms", common::json::Value::u64(seed.saved_at_unix_ms)});
    return common::json::write_compact(common::json::Value::object(std::move(members)));
}

// One ppm is 1000 ppb, so 12.5 ppm becomes 12500 ppb; the quality handed over is the aged one, not
// the stored one.
bvtime_sync::FrequencySeed AcceptedSeed::engine_seed() const {
    return {.freq_ppb = stored.freq_ppm * 1000.0, .quality_ppb = aged_quality_ppm * 1000.0};
}

std::optional<AcceptedSeed> judge_freq_seed(const FreqSeedFile& seed, std::uint64_t now_unix_ms) {
    // A save time ahead of the present counts as age 0; a plain unsigned subtraction would wrap to
    // a huge age.
    const std::uint64_t age_ms =
        now_unix_ms > seed.saved_at_unix_ms ? now_unix_ms - seed.saved_at_unix_ms : 0;
    if (!std::isfinite(seed.freq_ppm) || std::fabs(seed.freq_ppm) > kSeedMaxAbsFreqPpm) return std::nullopt;
    if (!std::isfinite(seed.quality_ppm) || !(seed.quality_ppm > 0.0)) return std::nullopt;
    const double age_days = static_cast<double>(age_ms) / kMsPerDay;
    if (age_days > kSeedMaxAgeDays) return std::nullopt;
    // A quality of 4.0 saved 3 days ago becomes 4.0 + 0.5 * 3 = 5.5 and passes, while 8.0 after 5
    // days becomes 10.5 and is refused.
    const double aged_quality = seed.quality_ppm + kSeedQualityAgeingPpmPerDay * age_days;
    if (aged_quality > kSeedMaxAgedQualityPpm) return std::nullopt;
    return AcceptedSeed{seed, aged_quality};
}

std::optional<AcceptedSeed> load_freq_seed(const std::filesystem::path& path, std::uint64_t now_unix_ms) {
    auto text = support::read_file(path);
    if (!text) return std::nullopt;
    auto parsed = parse_freq_seed(*text);
    if (!parsed) return std::nullopt;
    return judge_freq_seed(*parsed, now_unix_ms);
}

void store_freq_seed(const std::filesystem::path& path, const FreqSeedFile& seed) {
    const auto text = freq_seed_text(seed);
    if (!text) return;
    const common::Status stored = support::replace_file(path, "json.tmp", *text);
    if (!stored) {
        common::log::warn(kLogTarget, "frequency seed not saved to {}: {}", path.string(),
                          stored.error().one_line());
    }
}

bool seed_save_due(double quality_ppm, const std::optional<SeedSave>& last, std::int64_t now_mono_ns) {
    if (!std::isfinite(quality_ppm) || quality_ppm > kSeedSaveMaxQualityPpm) return false;
    if (!last) return true;
    // After a save at 4.0 ppm, an estimate of 3.0 is saved at once, being under 3.2, while 3.5 has
    // to wait for the refresh interval.
    if (quality_ppm <= kSeedSaveImprovement * last->quality_ppm) return true;
    const std::int64_t elapsed_ns = now_mono_ns > last->at_mono_ns ? now_mono_ns - last->at_mono_ns : 0;
    // Integer division drops the fraction, so 599.9 s counts as 599 and is not yet due.
    return elapsed_ns / 1'000'000'000 >= kSeedSaveRefreshSeconds;
}

std::uint64_t unix_ms(std::int64_t realtime_ns) {
    return realtime_ns < 0 ? 0 : static_cast<std::uint64_t>(realtime_ns / 1'000'000);
}

}  // namespace bv_gateway_runtime::clock::bvtime
