/*
 * Checks the life of a stored clock frequency seed: parsing its text, judging it by age, quality
 * and frequency, writing and loading the file, and deciding when another save is due. Parsing,
 * judging and the save rule get their input, the current time included, as plain arguments, so
 * tables of cases cover their limits without waiting. The file tests then run store and load in a
 * temporary directory and look at the bytes, the permissions and the log lines.
 */
#include "clock/bvtime/freq_seed.hpp"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "common_test_support/log_capture.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"

namespace {

using namespace bv_gateway_runtime::clock::bvtime;
using test_support::LogCapture;
using test_support::TempDir;

constexpr std::uint64_t kNow = 1'765'000'000'000;  // ms since the epoch
constexpr std::uint64_t kDay = 86'400'000;
// In nanoseconds, the unit of the save rule's clock, whereas kNow and kDay are in milliseconds.
// The two sets must not be mixed.
constexpr std::int64_t kSecond = 1'000'000'000;

// Reads in binary so that comparisons see the exact bytes. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(FreqSeedParse, ObjectsArraysAndWhatMakesAFileUnusable) {
    const FreqSeedFile full{1.5, 2.0, 1234};
    // The object form accepts its members in any order, ignores unknown ones and takes whole
    // numbers for the two ppm values; the array form is frequency, quality, time. A missing or
    // repeated member, text after the value, a string or null for a number, and a time that is
    // negative or fractional each make the whole text unusable.
    const struct {
        const char* text;
        std::optional<FreqSeedFile> expected;
    } cases[] = {
        {R"({"freq_ppm":1.5,"quality_ppm":2.0,"saved_at_unix_ms":1234})", full},
        {R"({"saved_at_unix_ms":1234,"quality_ppm":2,"freq_ppm":1.5,"note":"hand-written"})", full},
        {" [1.5, 2.0, 1234]\n", full},
        {R"({"freq_ppm":-3,"quality_ppm":0.25,"saved_at_unix_ms":0})", FreqSeedFile{-3.0, 0.25, 0}},
        {R"({"freq_ppm":1.5,"quality_ppm":2.0})", std::nullopt},
        {R"({"freq_ppm":1.5,"freq_ppm":1.5,"quality_ppm":2.0,"saved_at_unix_ms":1234})", std::nullopt},
        {R"({"freq_ppm":1.5,"quality_ppm":2.0,"saved_at_unix_ms":1234} x)", std::nullopt},
        {R"({"freq_ppm":1.5,"quality_ppm":2.0,"saved_at_unix_ms":-1})", std::nullopt},
        {R"({"freq_ppm":1.5,"quality_ppm":2.0,"saved_at_unix_ms":1.5})", std::nullopt},
        {R"({"freq_ppm":"1.5","quality_ppm":2.0,"saved_at_unix_ms":1234})", std::nullopt},
        {R"({"freq_ppm":null,"quality_ppm":2.0,"saved_at_unix_ms":1234})", std::nullopt},
        {"[1.5, 2.0]", std::nullopt},
        {"", std::nullopt},
        {"1.5", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_freq_seed(c.text);
        if (c.expected) {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().to_string();
            EXPECT_EQ(*parsed, *c.expected) << c.text;
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
}

TEST(FreqSeedJudge, AgeQualityAndFrequencyLimits) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Quality worsens by 0.5 ppm per day of age: 6.0 after six days becomes 6.0 + 3.0 = 9.0. The
    // result may reach 10 but not pass it, so 9.0 at two days is accepted and 7.5 at six days
    // (10.5) is not. Age has its own limit of seven days inclusive: 0.1 at eight days would be
    // only 4.1, yet is refused. A time in the future counts as no age, and the frequency may lie
    // from -1000 to 1000 ppm.
    const struct {
        const char* name;
        FreqSeedFile seed;
        std::optional<double> aged_quality;  // none: rejected
    } cases[] = {
        {"fresh", {12.0, 1.0, kNow}, 1.0},
        {"two days old", {12.0, 1.0, kNow - 2 * kDay}, 2.0},
        {"six days, 6 ppm", {12.0, 6.0, kNow - 6 * kDay}, 9.0},
        {"six days, 7.5 ppm", {12.0, 7.5, kNow - 6 * kDay}, std::nullopt},
        {"exactly seven days", {12.0, 1.0, kNow - 7 * kDay}, 4.5},
        {"seven days and a millisecond", {12.0, 1.0, kNow - 7 * kDay - 1}, std::nullopt},
        {"eight days", {12.0, 0.1, kNow - 8 * kDay}, std::nullopt},
        {"aged quality exactly 10", {12.0, 9.0, kNow - 2 * kDay}, 10.0},
        {"saved in the future", {12.0, 3.0, kNow + 5 * kDay}, 3.0},
        {"quality 0", {12.0, 0.0, kNow}, std::nullopt},
        {"negative quality", {12.0, -1.0, kNow}, std::nullopt},
        {"infinite quality", {12.0, inf, kNow}, std::nullopt},
        {"NaN frequency", {nan, 1.0, kNow}, std::nullopt},
        {"infinite frequency", {inf, 1.0, kNow}, std::nullopt},
        {"frequency at the limit", {-1000.0, 1.0, kNow}, 1.0},
        {"absurd frequency", {1000.5, 1.0, kNow}, std::nullopt},
        {"absurd negative frequency", {-25000.0, 1.0, kNow}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto accepted = judge_freq_seed(c.seed, kNow);
        ASSERT_EQ(accepted.has_value(), c.aged_quality.has_value()) << c.name;
        if (!accepted) continue;
        EXPECT_DOUBLE_EQ(accepted->aged_quality_ppm, *c.aged_quality) << c.name;
        EXPECT_EQ(accepted->stored, c.seed) << c.name;
        // The engine takes parts per billion, so 12.0 ppm becomes 12000. Its quality comes from
        // the aged value, not the stored one: the seed two days old passes on 2000, not 1000.
        EXPECT_DOUBLE_EQ(accepted->engine_seed().freq_ppb, c.seed.freq_ppm * 1000.0) << c.name;
        EXPECT_DOUBLE_EQ(accepted->engine_seed().quality_ppb, *c.aged_quality * 1000.0) << c.name;
    }
}

TEST(FreqSeedFileIo, StoresCompactlyThroughAPrivateTemporaryAndLoadsItBack) {
    TempDir dir;
    const auto path = dir / "config.freq-seed.json";
    // Both -12.25 and 0.5 are exact in binary, so the expected text does not depend on how a
    // rounded value is printed.
    store_freq_seed(path, FreqSeedFile{-12.25, 0.5, kNow});
    EXPECT_EQ(read_file(path), R"({"freq_ppm":-12.25,"quality_ppm":0.5,"saved_at_unix_ms":1765000000000})");
    EXPECT_FALSE(std::filesystem::exists(dir / "config.freq-seed.json.tmp"));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions, which must be read and write
    // for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    // Loading one day later adds 0.5 ppm to the stored 0.5, giving 1.0, while the stored values
    // come back unchanged.
    const auto loaded = load_freq_seed(path, kNow + kDay);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->stored, (FreqSeedFile{-12.25, 0.5, kNow}));
    EXPECT_DOUBLE_EQ(loaded->aged_quality_ppm, 1.0);

    // A later save replaces the whole file.
    store_freq_seed(path, FreqSeedFile{3.0, 1.0, kNow + 1});
    EXPECT_EQ(read_file(path), R"({"freq_ppm":3.0,"quality_ppm":1.0,"saved_at_unix_ms":1765000000001})");
}

TEST(FreqSeedFileIo, MissingUnreadableAndDamagedFilesAreNoSeedWithoutALogLine) {
    TempDir dir;
    LogCapture capture;
    EXPECT_FALSE(load_freq_seed(dir / "absent.freq-seed.json", kNow));
    EXPECT_FALSE(load_freq_seed(dir.path(), kNow));  // a directory cannot be read as a file
    const auto damaged = dir / "damaged.freq-seed.json";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is loaded.
    std::ofstream(damaged) << R"({"freq_ppm":1.0,"quality_ppm":)";
    EXPECT_FALSE(load_freq_seed(damaged, kNow));
    const auto absurd = dir / "absurd.freq-seed.json";
    // Well-formed text that only the frequency limit rejects: 4000 ppm is beyond 1000. This
    // refusal is silent too.
    std::ofstream(absurd) << R"({"freq_ppm":4000.0,"quality_ppm":1.0,"saved_at_unix_ms":1765000000000})";
    EXPECT_FALSE(load_freq_seed(absurd, kNow));
    EXPECT_TRUE(capture.lines().empty()) << capture.all_text();
}

TEST(FreqSeedFileIo, AFailedSaveIsAWarningAndLeavesTheOldFile) {
    TempDir dir;
    const auto path = dir / "config.freq-seed.json";
    store_freq_seed(path, FreqSeedFile{1.0, 1.0, kNow});
    const std::string before = read_file(path);
    // The temporary sibling cannot be created in its place.
    std::filesystem::create_directory(dir / "config.freq-seed.json.tmp");
    // Capturing starts after the first, successful save, so the single line counted below belongs
    // to the failed one.
    LogCapture capture;
    store_freq_seed(path, FreqSeedFile{2.0, 1.0, kNow});
    EXPECT_EQ(read_file(path), before);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1U) << capture.all_text();
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].target, "bv_gateway_runtime::clock::bvtime");
    // Finding the text at position 0 makes this a prefix check; the reason after the colon is left
    // open.
    EXPECT_EQ(lines[0].text.rfind("frequency seed not saved to " + path.string() + ": ", 0), 0U)
        << lines[0].text;
}

TEST(FreqSeedSaveRule, QualityImprovementAndAge) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::int64_t t0 = 1'000 * kSecond;
    // A save needs a quality of 5.0 ppm or better, whatever the age. Within that limit it is due
    // if there was none before, if the quality is at most 0.8 times the last one (here 2.0 * 0.8 =
    // 1.6), or if 600 s have passed, even when the quality has become worse. Doubling 0.8 gives
    // the same double as the literal 1.6, so rounding does not blur that boundary case.
    const SeedSave last{t0, 2.0};
    const struct {
        const char* name;
        double quality;
        std::optional<SeedSave> last;
        std::int64_t now;
        bool due;
    } cases[] = {
        {"first save", 4.9, std::nullopt, t0, true},
        {"first save at the limit", 5.0, std::nullopt, t0, true},
        {"over the limit", 5.1, std::nullopt, t0, false},
        {"over the limit long after", 5.1, last, t0 + 100'000 * kSecond, false},
        {"infinite", inf, std::nullopt, t0, false},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), std::nullopt, t0, false},
        {"improved enough", 1.5, last, t0 + kSecond, true},
        {"improved exactly 0.8x", 1.6, last, t0 + kSecond, true},
        {"not improved enough", 1.7, last, t0 + kSecond, false},
        {"not improved, 599.9 s on", 1.7, last, t0 + 600 * kSecond - 100'000'000, false},
        {"not improved, 600 s on", 1.7, last, t0 + 600 * kSecond, true},
        {"worse, 600 s on", 4.0, last, t0 + 600 * kSecond, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(seed_save_due(c.quality, c.last, c.now), c.due) << c.name;
    }
}

}  // namespace
