/*
 * Checks how a clock derives reference time from a monotonic reading, and how offset and frequency
 * estimates end up in it. Publishing stores an anchor: the monotonic time, the wall time plus an
 * offset, a rate and a quality figure. Later reads extrapolate from that anchor; before the first
 * publish they return the wall clock. Apart from one check against the system's clocks, the tests
 * move a settable time source by hand, so expected times are exact. The PublishClock tests fill
 * estimators with samples first, then let publish_clock choose what goes into the anchor.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "bvtime_sync/clock/publish.hpp"
#include "bvtime_sync/clock/synced_clock.hpp"
#include "bvtime_sync/sync/stats.hpp"

namespace bvtime_sync {
namespace {

// Times here are plain nanosecond counts, so 250 * ms is 250,000,000.
constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t s = 1'000'000'000;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// Monotonic 5,000 s after boot; the wall clock at 2026-12-12.
constexpr std::int64_t boot_mono = 5'000 * s;
constexpr std::int64_t boot_real = 1'797'000'000 * s;

// time is declared before clock because members are initialized in that order and the clock is
// built from it. The test keeps a shared handle, so it can move the time under a clock that
// already exists.
struct Fixture {
    std::shared_ptr<platform::SettableTimeSource> time =
        std::make_shared<platform::SettableTimeSource>(boot_mono, boot_real);
    SyncedClock clock{time};
};

TEST(SyncedClock, BeforeAnyPublishItIsTheWallClock) {
    Fixture f;
    EXPECT_EQ(f.clock.synced_now_predicted_ns(), boot_real);
    EXPECT_FALSE(f.clock.has_anchor());
    EXPECT_FALSE(f.clock.anchor());
    EXPECT_FALSE(f.clock.is_disciplined());
    EXPECT_EQ(f.clock.drift_quality_ppm(), inf);
    f.time->advance_ns(3 * s);
    EXPECT_EQ(f.clock.synced_now_predicted_ns(), boot_real + 3 * s);

    // the operating system's clocks
    SyncedClock system;
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // Half a second of tolerance covers the gap between the two readings. The conversion to double
    // costs little: near 1.8e18, neighbouring doubles are 256 ns apart.
    EXPECT_NEAR(static_cast<double>(system.synced_now_predicted_ns()), static_cast<double>(wall), 0.5e9);
}

TEST(SyncedClock, ExtrapolatesFromTheAnchorWithItsRate) {
    struct Case {
        const char* name;
        double rate;
        std::int64_t elapsed;
        std::int64_t expected_from_anchor;
    };
    // The expected value is the elapsed time plus a correction, elapsed time times rate, rounded
    // to whole nanoseconds. 1 s at 1e-5 adds 10,000 ns. 1 ns at 0.5 has a correction of 0.5,
    // rounded to 1, which makes 2; at -0.5 it becomes -1 and the total is 0. A reader before the
    // anchor uses the same formula with a negative elapsed time.
    const Case cases[] = {
        {"no rate", 0.0, 1 * s, 1 * s},
        {"10 ppm over 1 s", 1e-5, 1 * s, 1 * s + 10'000},
        {"-10 ppm over 1 s", -1e-5, 1 * s, 1 * s - 10'000},
        {"half a ns rounds away from zero", 0.5, 1, 2},
        {"minus half a ns rounds away from zero", -0.5, 1, 0},
        {"reader behind the anchor", 1e-5, -1 * s, -1 * s - 10'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.clock.publish({250 * ms, c.rate, 0.5, true});
        const ClockAnchor anchor = *f.clock.anchor();
        EXPECT_EQ(anchor, (ClockAnchor{boot_mono, boot_real + 250 * ms, c.rate, 0.5}));
        f.time->set_monotonic_ns(boot_mono + c.elapsed);
        f.time->set_realtime_ns(0);  // a published clock no longer reads the wall clock
        EXPECT_EQ(f.clock.synced_now_predicted_ns(), anchor.ref_ns + c.expected_from_anchor);
    }
}

TEST(SyncedClock, ExtremeAnchorsSaturateInsteadOfOverflowing) {
    Fixture f;
    // The wall time plus i64_max does not fit in 64 bits, so the reference time is pinned at the
    // maximum, and another second leaves it there.
    f.clock.publish({i64_max, 0.0, 0.0, false});
    EXPECT_EQ(f.clock.anchor()->ref_ns, i64_max);
    f.time->advance_ns(1 * s);
    EXPECT_EQ(f.clock.synced_now_predicted_ns(), i64_max);

    f.clock.publish({i64_min, 0.0, 0.0, false});
    // This anchor still fits, at about -7.4e18, but the elapsed time back to i64_min does not, so
    // the read is pinned at the minimum.
    f.time->set_monotonic_ns(i64_min);
    EXPECT_EQ(f.clock.synced_now_predicted_ns(), i64_min);

    f.time->set_monotonic_ns(i64_max);
    // The elapsed time will be minimum less maximum, and its product with 1e300 exceeds even the
    // range of double. The sign must survive, so that the result lands on the minimum.
    f.clock.publish({0, 1e300, 0.0, false});
    f.time->set_monotonic_ns(i64_min);
    EXPECT_EQ(f.clock.synced_now_predicted_ns(), i64_min);
}

TEST(SyncedClock, CopiesShareOneRecordAndTheFlagsFollowEachPublish) {
    Fixture f;
    const SyncedClock reader = f.clock;
    f.clock.publish({0, 2e-6, 0.25, true});
    EXPECT_TRUE(reader.has_anchor());
    EXPECT_TRUE(reader.is_disciplined());
    EXPECT_EQ(reader.drift_quality_ppm(), 0.25);
    f.clock.publish({0, 0.0, 3.0, false});
    EXPECT_TRUE(reader.has_anchor());  // never goes back
    EXPECT_FALSE(reader.is_disciplined());
    // The published quality was 3.0, but an undisciplined clock reports infinity instead.
    EXPECT_EQ(reader.drift_quality_ppm(), inf);
}

// Estimators as the engine holds them after some rounds.
struct Estimators {
    OffsetEstimator offset{30, 10, 0.2};
    FrequencyEstimator freq{90, 30, 60.0, 5.0};

    // offsets of equal round trips: their best-N mean
    void offsets(std::initializer_list<std::int64_t> values) {
        for (std::int64_t v : values)
            offset.add_sample(ms, v);
    }
    // a noisy drift of 3,000 ppb measured every 2 s
    void drift(int count) {
        for (int i = 0; i < count; ++i) {
            // 3,000 ppb over 2 s is 6,000 ns per step. The noise is +40,000 once and -20,000
            // twice, so it cancels over three samples in a row. It is fixed, not random, so equal
            // counts give equal fits.
            const std::int64_t noise = (i % 3 == 0) ? 40'000 : -20'000;
            freq.add(boot_mono + i * 2 * s, 3 * ms, 3'000 * 2 * i + noise);
        }
    }
};

TEST(PublishClock, TheOffsetIsTruncatedTowardZero) {
    struct Case {
        const char* name;
        std::initializer_list<std::int64_t> offsets;
        std::int64_t published;
    };
    // Each non-empty case has ten samples, and the mean covers them all: nine times 13 and one 12
    // make 129 / 10 = 12.9. Truncation gives 12 where rounding would give 13, and -12.9 gives -12
    // where flooring would give -13.
    const Case cases[] = {
        {"no samples", {}, 0},
        {"-0.7 ns", {-1, -1, -1, -1, -1, -1, -1, 0, 0, 0}, 0},
        {"12.9 ns", {13, 13, 13, 13, 13, 13, 13, 13, 13, 12}, 12},
        {"-12.9 ns", {-13, -13, -13, -13, -13, -13, -13, -13, -13, -12}, -12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Estimators e;
        e.offsets(c.offsets);
        publish_clock(f.clock, e.offset, e.freq);
        EXPECT_EQ(f.clock.anchor()->ref_ns, boot_real + c.published);
        EXPECT_EQ(f.clock.synced_now_predicted_ns(), boot_real + c.published);
    }
}

TEST(PublishClock, MeasuredFrequencyThenSeedThenNothing) {
    // Fits of 40 samples over 78 s; the limit on the standard error decides usability.
    Estimators probe;
    // The standard error of this fit becomes the limit in the cases below, which works because the
    // same 40 samples reproduce it exactly.
    probe.drift(40);
    ASSERT_TRUE(probe.freq.valid());
    const double se_ppm = probe.freq.se_ppb() / 1000.0;
    ASSERT_GT(se_ppm, 0.0);
    const double slope = probe.freq.slope_ppb();

    const FrequencySeed seed{12'000.0, 800.0};
    struct Case {
        const char* name;
        double max_se_ppm;
        bool seeded;
        int samples;
        PublishedFrequency expected;
    };
    // A limit equal to the standard error still passes, so the bound is inclusive. The seed's
    // 12,000 and 800 ppb come out as a rate of 12e-6 and a quality of 0.8 ppm. Thirty samples 2 s
    // apart span only 58 s. With neither a usable fit nor a seed the rate is 0.
    const Case cases[] = {
        {"usable fit", se_ppm, false, 40, {slope / 1e9, se_ppm, true, false}},
        {"usable fit wins over the seed", se_ppm, true, 40, {slope / 1e9, se_ppm, true, false}},
        // the fit's standard error 6/5 of the limit
        {"seed over an unusable fit", se_ppm * 5.0 / 6.0, true, 40, {12e-6, 0.8, true, true}},
        {"unusable fit, no seed", se_ppm * 5.0 / 6.0, false, 40, {0.0, se_ppm, false, false}},
        {"too short a span, seeded", se_ppm, true, 30, {12e-6, 0.8, true, true}},
        {"no fit, no seed", se_ppm, false, 2, {0.0, inf, false, false}},
        {"no fit, seeded", se_ppm, true, 0, {12e-6, 0.8, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Estimators e;
        e.freq = FrequencyEstimator(90, 30, 60.0, c.max_se_ppm);
        // Seeding has to follow the assignment above, which replaces the whole estimator and would
        // discard an earlier seed.
        if (c.seeded) e.freq.set_seed(seed);
        e.drift(c.samples);
        const PublishedFrequency chosen = published_frequency(e.freq);
        EXPECT_DOUBLE_EQ(chosen.rate, c.expected.rate);
        EXPECT_DOUBLE_EQ(chosen.quality_ppm, c.expected.quality_ppm);
        EXPECT_EQ(chosen.disciplined, c.expected.disciplined);
        EXPECT_EQ(chosen.from_seed, c.expected.from_seed);

        Fixture f;
        publish_clock(f.clock, e.offset, e.freq);
        EXPECT_EQ(f.clock.is_disciplined(), c.expected.disciplined);
        EXPECT_DOUBLE_EQ(f.clock.anchor()->rate, c.expected.rate);
        // For the unusable fit without a seed, chosen.quality_ppm is finite, yet the clock reports
        // infinity because it is not disciplined.
        EXPECT_EQ(f.clock.drift_quality_ppm(), c.expected.disciplined ? chosen.quality_ppm : inf);
        // without samples the reference time is the wall clock, disciplined or not
        EXPECT_EQ(f.clock.synced_now_predicted_ns(), boot_real);
    }
}

}  // namespace
}  // namespace bvtime_sync
