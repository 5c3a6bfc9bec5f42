/*
 * Feeds hand-made ClockUpdate values to a RoundHandler on a clock the tests move by hand, then
 * checks what comes of them: the shared Quality record, the SourceClock computed from it, the
 * one-way ever_disciplined latch, the log line of a locked round and the saved frequency seed. The
 * fixture shares the time source, record and latch with the handler by pointer, so a test reads
 * the same state that the handler writes. Sample ages and save times depend on the order of
 * updates and clock advances, so the steps inside a test can't be swapped freely.
 */
#include "clock/bvtime/round_handler.hpp"

#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "common_test_support/log_capture.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"

namespace {

using namespace bv_gateway_runtime::clock::bvtime;
using bv_gateway_core::ClockLockState;
using bv_gateway_core::SourceClock;
using bvtime_sync::ClockUpdate;
using test_support::LogCapture;
using test_support::TempDir;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kSecond = 1'000'000'000;
// The monotonic and wall clocks start far apart, so an age or a time stamp taken from the wrong
// one can't match the expected numbers.
constexpr std::int64_t kMono0 = 5'000 * kSecond;
// Nanoseconds since the Unix epoch; divided by 1'000'000 this is the 1765000000000 expected as
// saved_at_unix_ms.
constexpr std::int64_t kReal0 = 1'765'000'000'000'000'000;

ClockUpdate locked_update(std::uint32_t samples) {
    ClockUpdate update;
    update.samples = samples;
    update.locked = true;
    update.after_round = true;
    update.offset_ms = 37.25;
    update.last_rtt_ms = 6.0;
    update.srtt_ms = 5.0;
    update.min_rtt_ms = 4.5;
    update.rtt_floor_ms = 4.0;
    return update;
}

// A file that can't be opened reads as an empty string, so checks that some text is absent rely on
// an earlier check having found the file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// A handler on a settable clock with its shared record and latch.
struct Fixture {
    explicit Fixture(std::optional<std::filesystem::path> seed_path = std::nullopt)
        : handler(quality, ever_disciplined, std::move(seed_path), time) {}

    // The copy is made while the guard from lock() is still alive; the checks then work on the
    // copy without holding the lock.
    Quality snapshot() { return *quality->lock(); }
    // Infinity is also the frequency uncertainty of a default SourceClock, which lets the first
    // lock-state check compare whole objects.
    SourceClock source() { return source_clock_of(snapshot(), kInf, time->monotonic_ns()); }

    std::shared_ptr<bvtime_sync::platform::SettableTimeSource> time =
        std::make_shared<bvtime_sync::platform::SettableTimeSource>(kMono0, kReal0);
    SharedQuality quality = std::make_shared<common::LabelledMutex<Quality>>("quality lock");
    std::shared_ptr<std::atomic<bool>> ever_disciplined = std::make_shared<std::atomic<bool>>(false);
    // Must stay the last member: members are initialised in declaration order, and the handler is
    // built from the record, latch and clock above it.
    RoundHandler handler;
};

// Values are tried in the order floor, best sample, smoothed, last, and one counts only if it is
// finite and above zero. With a floor of 0.0 and a best sample of 3.0 the floor is passed over and
// the result is 1.5. Without a lock, or with nothing usable, the uncertainty is infinite.
TEST(BvtimeOffsetUncertainty, HalfTheFirstUsableRoundTrip) {
    const std::optional<double> none;
    const struct {
        const char* name;
        bool locked;
        std::optional<double> floor, best;
        double srtt, last;
        double expected;
    } cases[] = {
        {"floor first", true, 4.0, 3.0, 2.0, 1.0, 2.0},
        {"best sample without floor", true, none, 3.0, 2.0, 1.0, 1.5},
        {"zero floor skipped", true, 0.0, 3.0, 2.0, 1.0, 1.5},
        {"infinite floor skipped", true, kInf, none, 2.0, 1.0, 1.0},
        {"NaN best skipped", true, none, std::numeric_limits<double>::quiet_NaN(), 0.0, 6.0, 3.0},
        {"only the last round trip", true, none, none, 0.0, 6.0, 3.0},
        {"nothing usable", true, none, -1.0, 0.0, 0.0, kInf},
        {"not locked", false, 4.0, 3.0, 2.0, 1.0, kInf},
    };
    for (const auto& c : cases) {
        ClockUpdate update;
        update.locked = c.locked;
        update.rtt_floor_ms = c.floor;
        update.min_rtt_ms = c.best;
        update.srtt_ms = c.srtt;
        update.last_rtt_ms = c.last;
        EXPECT_EQ(offset_uncertainty_ms(update), c.expected) << c.name;
    }
}

TEST(BvtimeRoundHandler, LockStatesAndTheAgeOfTheLastNewSample) {
    Fixture f;
    EXPECT_EQ(f.source(), SourceClock{});  // infinite, never synced, acquiring

    ClockUpdate connecting;  // a failed race: no sample yet
    f.handler.on_clock_update(connecting);
    EXPECT_EQ(f.source().lock_state, ClockLockState::Acquiring);

    ClockUpdate unlocked;
    unlocked.samples = 10;  // samples gathered, not yet locked
    f.handler.on_clock_update(unlocked);
    EXPECT_EQ(f.source().lock_state, ClockLockState::Degraded);
    EXPECT_EQ(f.source().offset_uncertainty_ms, kInf);
    // Going from 0 to 10 samples is a sync even though there is no lock yet.
    EXPECT_EQ(f.source().last_sync_age_ms, 0U);

    f.time->advance_ns(1'500'000'000);
    f.handler.on_clock_update(locked_update(12));  // new samples: the age starts again
    // One nanosecond short of 251 ms: ages are cut to whole milliseconds, not rounded.
    f.time->advance_ns(250'999'999);
    SourceClock locked = f.source();
    EXPECT_EQ(locked.lock_state, ClockLockState::Locked);
    EXPECT_EQ(locked.offset_uncertainty_ms, 2.0);
    EXPECT_EQ(locked.last_sync_age_ms, 250U);
    EXPECT_TRUE(f.ever_disciplined->load());

    f.handler.on_clock_update(locked_update(12));  // no new sample: the age runs on
    // The age is now 250'999'999 + 1'000'000'000 ns, which is cut to 1250 ms.
    f.time->advance_ns(kSecond);
    EXPECT_EQ(f.source().last_sync_age_ms, 1250U);

    ClockUpdate afresh;  // the engine started a new calibration: fewer samples
    afresh.samples = 3;
    // A drop from 12 to 3 without a lock replaces the stored count but leaves the time of the last
    // sync alone.
    f.handler.on_clock_update(afresh);
    EXPECT_EQ(f.snapshot().samples, 3U);
    EXPECT_EQ(f.source().last_sync_age_ms, 1250U);
    EXPECT_EQ(f.source().lock_state, ClockLockState::Degraded);
    EXPECT_EQ(f.source().offset_uncertainty_ms, kInf);
    EXPECT_TRUE(f.ever_disciplined->load()) << "the latch is never cleared";

    f.handler.on_clock_update(locked_update(4));  // 3 -> 4 is new again
    EXPECT_EQ(f.source().last_sync_age_ms, 0U);
    EXPECT_EQ(f.source().lock_state, ClockLockState::Locked);
}

// A new calibration counts its samples from 0, so the lock that ends it may
// report fewer than the record holds: that lock is a sync all the same.
TEST(BvtimeRoundHandler, ALockIsASyncAlsoWhenItsCalibrationCountedAfresh) {
    struct Case {
        const char* name;
        bool lost_in_between;  // the engine reported the lock given up
    };
    for (const Case& c : {Case{"re-lock after an outage", true}, Case{"re-baseline while locked", false}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.handler.on_clock_update(locked_update(300));
        if (c.lost_in_between) {
            ClockUpdate given_up;  // still the old calibration's count
            given_up.samples = 300;
            f.handler.on_clock_update(given_up);
        }
        f.time->advance_ns(20 * kSecond);
        // 15 is below the 300 on record, so a rule that looked only for a higher count would leave
        // the age at 20'000 ms.
        f.handler.on_clock_update(locked_update(15));
        EXPECT_EQ(f.source().lock_state, ClockLockState::Locked);
        EXPECT_EQ(f.source().last_sync_age_ms, 0U);
        EXPECT_EQ(f.snapshot().samples, 15U);

        f.time->advance_ns(kSecond);
        f.handler.on_clock_update(locked_update(15));  // the same lock reported again is no sync
        EXPECT_EQ(f.source().last_sync_age_ms, 1000U);
    }
}

TEST(BvtimeRoundHandler, SeededFlagAndDriftQualityPassThrough) {
    Fixture f;
    ClockUpdate seeded;
    seeded.freq_from_seed = true;
    f.handler.on_clock_update(seeded);
    EXPECT_TRUE(f.snapshot().freq_from_seed);
    EXPECT_FALSE(f.ever_disciplined->load()) << "only a lock or the published clock sets the latch";
    EXPECT_EQ(source_clock_of(f.snapshot(), 1.25, f.time->monotonic_ns()).freq_uncertainty_ppm, 1.25);
    // Unlike the latch, the flag follows the latest update and goes back to false.
    f.handler.on_clock_update(ClockUpdate{});
    EXPECT_FALSE(f.snapshot().freq_from_seed);
}

TEST(BvtimeRoundHandler, LogsEachLockedRoundWithItsFields) {
    Fixture f;
    LogCapture capture;
    // Neither of the first two reports may be logged: one follows a round but has no lock, the
    // other has a lock but follows no round.
    ClockUpdate unlocked;
    unlocked.samples = 5;
    unlocked.after_round = true;
    f.handler.on_clock_update(unlocked);
    ClockUpdate no_round = locked_update(15);  // a report of the end of the run, say
    no_round.after_round = false;
    f.handler.on_clock_update(no_round);
    ClockUpdate no_floor = locked_update(20);
    no_floor.rtt_floor_ms.reset();
    f.handler.on_clock_update(locked_update(15));
    f.handler.on_clock_update(no_floor);

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2U) << capture.all_text();
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, spdlog::level::info);
        EXPECT_EQ(line.target, "bv_gateway_runtime::clock::bvtime");
        EXPECT_EQ(line.text, "bvtime round");
    }
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(lines[0].fields,
              (Fields{{"offset_ms", "37.25"}, {"rtt_ms", "6.0"}, {"floor_ms", "4.0"}, {"samples", "15"}}));
    EXPECT_EQ(lines[1].field("floor_ms"), "NaN");
    EXPECT_EQ(lines[1].field("samples"), "20");
}

TEST(BvtimeRoundHandler, SavesTheSeedWhenTheEstimateIsGoodEnoughAndRemembersEachAttempt) {
    TempDir dir;
    const auto path = dir / "bridge.freq-seed.json";
    Fixture f(path);
    // No lock is set here, so in this test saving turns on the fit and the clock alone.
    const auto round = [&](std::optional<double> freq, std::optional<double> se) {
        ClockUpdate update;
        update.samples = 40;
        update.fit_freq_ppm = freq;
        update.fit_se_ppm = se;
        f.handler.on_clock_update(update);
    };

    round(std::nullopt, std::nullopt);  // no fit yet
    round(12.5, 6.0);                   // a fit, not good enough
    EXPECT_FALSE(std::filesystem::exists(path));

    round(12.5, 2.0);
    EXPECT_EQ(read_file(path), R"({"freq_ppm":12.5,"quality_ppm":2.0,"saved_at_unix_ms":1765000000000})");

    f.time->advance_ns(10 * kSecond);
    round(13.0, 1.7);  // not 0.8 x better, too soon
    EXPECT_EQ(read_file(path).find("13.0"), std::string::npos);
    // The bar is 0.8 x 2.0 = 1.6: the 1.7 above misses it and 1.5 passes.
    round(13.5, 1.5);  // better enough
    EXPECT_EQ(read_file(path), R"({"freq_ppm":13.5,"quality_ppm":1.5,"saved_at_unix_ms":1765000010000})");

    // A failed write counts as a save: the next chance is 600 s later.
    std::filesystem::create_directory(dir / "bridge.freq-seed.json.tmp");
    LogCapture capture;
    // 1.0 is below 0.8 x 1.5 = 1.2, so a save is tried; it fails because a directory now has the
    // name of the temporary file.
    round(14.0, 1.0);
    EXPECT_NE(capture.all_text().find("frequency seed not saved to"), std::string::npos);
    std::filesystem::remove(dir / "bridge.freq-seed.json.tmp");
    f.time->advance_ns(599 * kSecond);
    // 0.9 would pass against the 1.5 in the file, but the failed attempt with 1.0 is what counts,
    // and that sets the bar at 0.8.
    round(14.5, 0.9);
    EXPECT_EQ(read_file(path).find("14.5"), std::string::npos);
    // This completes the 600 s, so the save is due by age although 0.9 is still above 0.8.
    f.time->advance_ns(kSecond);
    round(14.5, 0.9);
    EXPECT_NE(read_file(path).find(R"("freq_ppm":14.5)"), std::string::npos);
}

}  // namespace
