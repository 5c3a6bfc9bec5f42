#pragma once

// The frequency seed file: the oscillator's measured frequency offset kept
// from one run of the synchronised clock to the next.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bvtime_sync/sync/stats/frequency_estimator.hpp"
#include "common/json/error.hpp"

namespace bv_gateway_runtime::clock::bvtime {

// The file's one record, written compact in this key order.
struct FreqSeedFile {
    double freq_ppm = 0.0;
    double quality_ppm = 0.0;
    std::uint64_t saved_at_unix_ms = 0;

    friend bool operator==(const FreqSeedFile&, const FreqSeedFile&) = default;
};

// Limits a stored seed must meet to be used.
inline constexpr double kSeedMaxAgeDays = 7.0;
inline constexpr double kSeedMaxAgedQualityPpm = 10.0;
inline constexpr double kSeedQualityAgeingPpmPerDay = 0.5;
// No oscillator is this far off: a larger stored frequency is a damaged or
// hand-edited file, and would run the reference clock at the wrong speed.
inline constexpr double kSeedMaxAbsFreqPpm = 1000.0;

// When a round's frequency estimate is worth saving.
inline constexpr double kSeedSaveMaxQualityPpm = 5.0;
inline constexpr double kSeedSaveImprovement = 0.8;
inline constexpr std::int64_t kSeedSaveRefreshSeconds = 600;

// An object with the three keys (others ignored, none twice) or an array of
// the three values in order, and nothing after it but whitespace.
[[nodiscard]] common::json::Result<FreqSeedFile> parse_freq_seed(std::string_view text);

// The compact text of the record; none when a number is not finite (JSON
// cannot hold it).
[[nodiscard]] std::optional<std::string> freq_seed_text(const FreqSeedFile& seed);

// A stored seed that passed the load rules.
struct AcceptedSeed {
    FreqSeedFile stored;
    // The stored quality, worsened by 0.5 ppm per day of age.
    double aged_quality_ppm = 0.0;

    // The seed as the engine holds it, in ppb.
    [[nodiscard]] bvtime_sync::FrequencySeed engine_seed() const;
};

// Whether `seed`, judged at `now_unix_ms` (ms since the Unix epoch, 0 when the
// clock reads before it), may seed the clock.
[[nodiscard]] std::optional<AcceptedSeed> judge_freq_seed(const FreqSeedFile& seed,
                                                          std::uint64_t now_unix_ms);

// Reads, parses and judges the file. Every failure means no seed and is
// silent: a bad file is treated as absent and replaced by the next save.
[[nodiscard]] std::optional<AcceptedSeed> load_freq_seed(const std::filesystem::path& path,
                                                         std::uint64_t now_unix_ms);

// Replaces the file atomically through "<path minus last extension>.json.tmp";
// a failure is logged at WARN and otherwise ignored.
void store_freq_seed(const std::filesystem::path& path, const FreqSeedFile& seed);

// The last save made by one clock: its monotonic instant (ns) and quality.
struct SeedSave {
    std::int64_t at_mono_ns = 0;
    double quality_ppm = 0.0;
};

// The save rule for a round whose estimate has standard error `quality_ppm`:
// finite and at most 5 ppm, and either nothing saved yet by this clock, or
// at most 0.8 times the last save's quality, or 600 whole seconds since it.
[[nodiscard]] bool seed_save_due(double quality_ppm, const std::optional<SeedSave>& last,
                                 std::int64_t now_mono_ns);

// ms since the Unix epoch of a realtime reading in ns; 0 before the epoch.
[[nodiscard]] std::uint64_t unix_ms(std::int64_t realtime_ns);

}  // namespace bv_gateway_runtime::clock::bvtime
