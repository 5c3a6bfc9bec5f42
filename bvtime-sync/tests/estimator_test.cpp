/*
 * Checks the offset, round-trip and frequency statistics against short sample sequences whose
 * results can be worked out by hand. Each test builds its own estimators and feeds them samples in
 * a chosen order, because arrival order decides ties, eviction, runs and restarts. Expected values
 * sit on both sides of the limits, such as exactly the tolerance or one nanosecond past a window.
 * Extreme 64-bit values check that arithmetic saturates. Where offsets are shifted, the test goes
 * on feeding samples to show that the earlier state still counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "bvtime_sync/sync/stats.hpp"
#include "common/broken_invariant.hpp"

namespace bvtime_sync {
namespace {

// Round trips, offsets and times are in nanoseconds, so 3 * ms is a round trip of 3,000,000.
constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t s = 1'000'000'000;
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// Sample i has offset i and all round trips tie, so the offsets reveal which samples were chosen:
// keeping arrival order, the best five are 0 to 4, with mean 2.0.
std::vector<SamplePair> equal_round_trips(int count) {
    std::vector<SamplePair> samples;
    for (int i = 0; i < count; ++i)
        samples.push_back({7, i});
    return samples;
}

TEST(BestNOffset, MeansTheOffsetsOfTheSmallestRoundTrips) {
    struct Case {
        std::vector<SamplePair> samples;
        std::size_t n;
        double expected;
    };
    // An empty input and n = 0 both give 0.0 rather than a division by zero, and an n beyond the
    // count averages everything: (3 + 1 + 2) / 3 = 2.0. In the last case the sum of the two
    // offsets would not fit in 64 bits.
    const Case cases[] = {
        {{}, 5, 0.0},
        {{{30, 3}, {10, 1}, {20, 2}}, 2, 1.5},
        {{{30, 3}, {10, 1}, {20, 2}}, 0, 0.0},
        {{{30, 3}, {10, 1}, {20, 2}}, 10, 2.0},
        // equal round trips keep their order of arrival
        {{{10, 7}, {10, 1}, {10, 100}, {5, 3}}, 3, (3.0 + 7.0 + 1.0) / 3.0},
        {equal_round_trips(40), 5, 2.0},
        {{{1, i64_max}, {1, i64_max}}, 2, static_cast<double>(i64_max)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " count=" << c.samples.size());
        EXPECT_DOUBLE_EQ(best_n_offset(c.samples, c.n), c.expected);
    }
}

// With best-N 5 and a run of 10, the fifth sample sets the first value to compare with, and
// samples 6 to 15 supply the ten stable comparisons. add_sample returns true only at that moment,
// while locked() stays true afterwards.
TEST(ConvergenceDetector, ConstantOffsetsLockOnTheFifteenthSampleOnly) {
    ConvergenceDetector detector(5, 10, 500'000.0);
    for (int i = 1; i <= 40; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(detector.add_sample(10 * ms, 1'234'567), i == 15);
        EXPECT_EQ(detector.locked(), i >= 15);
        EXPECT_EQ(detector.total(), static_cast<std::uint64_t>(i));
        // samples below best-N leave the previous value unset; the fifth sets it
        EXPECT_EQ(detector.previous().has_value(), i >= 5);
        EXPECT_DOUBLE_EQ(detector.last(), 1'234'567.0);
    }
    EXPECT_EQ(detector.window().size(), ConvergenceDetector::window_capacity);
}

TEST(ConvergenceDetector, AChangeOfExactlyTheToleranceBreaksTheRun) {
    // best-N 1: the best-N offset is the sample's own offset
    ConvergenceDetector detector(1, 3, 500'000.0);
    std::int64_t rtt = ms;  // shrinking, so that the newest sample is the best
    struct Step {
        std::int64_t offset;
        std::uint64_t stable;
        bool declared;
    };
    // A change must be strictly below the tolerance. 499,999 to 999,999 is exactly 500,000 and
    // resets the run, yet 999,999 becomes the new previous value, so repeating it counts as 1. The
    // run then reaches 3 and declares the lock once; the fourth stable sample does not declare it
    // again.
    const Step steps[] = {
        {0, 0, false},       {499'999, 1, false},   {999'999, 0, false},  // exactly 500,000 apart
        {999'999, 1, false}, {1'499'998, 2, false}, {1'000'000, 3, true}, {1'000'000, 4, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.offset);
        EXPECT_EQ(detector.add_sample(--rtt, step.offset), step.declared);
        EXPECT_EQ(detector.stable(), step.stable);
    }
}

TEST(ConvergenceDetector, WindowKeepsTheLastThirtyAndClearStartsOver) {
    ConvergenceDetector detector(5, 2, 1.0);
    // Round trips grow with i, so the oldest samples are the best ones and eviction shows in
    // last(): had nothing been dropped, the mean would be that of offsets 0 to 4, which is 2.0.
    for (std::int64_t i = 0; i < 45; ++i)
        detector.add_sample(ms + i, i);
    ASSERT_EQ(detector.window().size(), 30u);
    EXPECT_EQ(detector.window().front(), (SamplePair{ms + 15, 15}));
    EXPECT_EQ(detector.window().back(), (SamplePair{ms + 44, 44}));
    // the five smallest round trips are the five oldest held: offsets 15..19
    EXPECT_DOUBLE_EQ(detector.last(), 17.0);

    detector.clear();
    EXPECT_EQ(detector.total(), 0u);
    EXPECT_FALSE(detector.previous());
    EXPECT_TRUE(detector.window().empty());
    EXPECT_FALSE(detector.locked());
    // a cleared detector declares a lock again
    std::vector<bool> declared;
    // Five samples fill best-N and two more complete the run, so the seventh declares the lock.
    for (int i = 0; i < 8; ++i)
        declared.push_back(detector.add_sample(ms, 0));
    EXPECT_EQ(declared, (std::vector<bool>{false, false, false, false, false, false, true, false}));
}

TEST(ConvergenceDetector, ShiftMovesEveryStoredOffset) {
    ConvergenceDetector detector(2, 10, 500'000.0);
    for (int i = 0; i < 3; ++i)
        detector.add_sample(ms, 3'000'000);
    // The shift is subtracted: 3,000,000 - (-2,000,000,000) = 2,003,000,000. The previous value
    // has to move with the window, or the next sample would look like a 2 s jump and break the
    // run.
    detector.shift_offsets(-2 * s);
    EXPECT_DOUBLE_EQ(detector.last(), 2'003'000'000.0);
    EXPECT_DOUBLE_EQ(*detector.previous(), 2'003'000'000.0);
    for (const SamplePair& p : detector.window())
        EXPECT_EQ(p.offset, 2'003'000'000);
    // the run goes on as if nothing happened
    EXPECT_FALSE(detector.add_sample(ms, 2'003'000'000));
    // Of the first three samples, the second set the previous value and the third made the run 1;
    // this one makes it 2.
    EXPECT_EQ(detector.stable(), 2u);
    // offsets saturate rather than overflow
    detector.shift_offsets(i64_min);
    EXPECT_EQ(detector.window().back().offset, i64_max);
}

TEST(OffsetEstimator, CommitsTheLineAtTheSmallestRoundTripOrFallsBackToBestN) {
    struct Case {
        const char* name;
        std::vector<SamplePair> samples;
        double expected;
    };
    const Case cases[] = {
        {"one sample", {{5 * ms, 42'000}}, 42'000.0},
        {"two samples are too few for a line", {{5 * ms, 40}, {1 * ms, 10}}, 25.0},
        {"equal round trips have no line", {{2 * ms, 10'000}, {2 * ms, 20'000}, {2 * ms, 30'000}}, 20'000.0},
        {"line through the samples", {{1 * ms, 10'000}, {2 * ms, 20'000}, {3 * ms, 30'000}}, 10'000.0},
        {"line in any order", {{3 * ms, 30'000}, {1 * ms, 10'000}, {2 * ms, 20'000}}, 10'000.0},
        // least squares of (1,0) (2,10) (3,2) (4,12) at x = 1: mean 6 + (1 - 2.5) * 2.8
        {"noisy line", {{1 * ms, 0}, {2 * ms, 10}, {3 * ms, 2}, {4 * ms, 12}}, 1.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The smoothing factor 0.2 has no effect here: a first commit has nothing to blend with
        // and stores the window's estimate whole.
        OffsetEstimator estimator(30, 5, 0.2);
        for (const SamplePair& p : c.samples)
            estimator.add_sample(p.rtt, p.offset);
        EXPECT_NEAR(estimator.offset_ns(), c.expected, 1e-9);  // before the commit: the same, unstored
        EXPECT_FALSE(estimator.committed());
        EXPECT_NEAR(estimator.commit_round(), c.expected, 1e-9);
        EXPECT_NEAR(*estimator.committed(), c.expected, 1e-9);
    }
}

TEST(OffsetEstimator, BlendsEachRoundIntoTheCommittedOffset) {
    OffsetEstimator estimator(30, 5, 0.2);
    EXPECT_EQ(estimator.offset_ns(), 0.0);
    EXPECT_EQ(estimator.commit_round(), 0.0);  // nothing to commit: nothing stored
    EXPECT_FALSE(estimator.committed());

    estimator.add_sample(ms, 10'000);
    EXPECT_EQ(estimator.commit_round(), 10'000.0);
    estimator.add_sample(ms, 60'000);  // best-N of two equal round trips: 35,000
    // 7,000 + 8,000 = 15,000. From the first commit on, offset_ns() returns the committed value
    // and not the window's own estimate of 35,000.
    EXPECT_DOUBLE_EQ(estimator.commit_round(), 0.2 * 35'000.0 + 0.8 * 10'000.0);
    EXPECT_DOUBLE_EQ(estimator.offset_ns(), 15'000.0);
    EXPECT_DOUBLE_EQ(estimator.offset_ms(), 0.015);

    estimator.clear();
    EXPECT_FALSE(estimator.committed());
    EXPECT_EQ(estimator.offset_ns(), 0.0);
    EXPECT_FALSE(estimator.min_rtt());
}

TEST(OffsetEstimator, AlphaIsClampedAndTheWindowBounded) {
    struct Case {
        double alpha;
        double second_commit;
    };
    // commits 100, then a window estimate of 200 (two equal round trips: best-N)
    const Case cases[] = {{-1.0, 100.0}, {0.0, 100.0}, {0.5, 150.0}, {1.0, 200.0}, {7.0, 200.0}};
    // Factors outside 0 to 1 act like the nearer bound, so -1.0 keeps the committed 100 and 7.0
    // takes the new 200. The first commit stores 100 even with a factor of 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alpha);
        OffsetEstimator estimator(30, 5, c.alpha);
        estimator.add_sample(ms, 100);
        estimator.commit_round();
        estimator.add_sample(ms, 300);
        EXPECT_DOUBLE_EQ(estimator.commit_round(), c.second_commit);
    }

    // A factor of 1 makes the commit equal to the window's estimate, so the result depends only on
    // the three samples held. The minimum round trip also forgets evicted samples: 3 ms, not 1 ms.
    OffsetEstimator small(3, 5, 1.0);
    for (std::int64_t i = 1; i <= 5; ++i)
        small.add_sample(i * ms, i);
    ASSERT_EQ(small.window().size(), 3u);
    EXPECT_EQ(small.window().front(), (SamplePair{3 * ms, 3}));
    EXPECT_EQ(small.min_rtt(), 3 * ms);
    EXPECT_DOUBLE_EQ(small.commit_round(), 3.0);  // the line through (3,3) (4,4) (5,5) at 3
}

TEST(OffsetEstimator, ShiftMovesTheWindowAndTheCommittedOffset) {
    OffsetEstimator estimator(30, 5, 0.2);
    estimator.add_sample(ms, 3'000'000);
    estimator.commit_round();
    estimator.shift_offsets(-2 * s);
    EXPECT_DOUBLE_EQ(estimator.offset_ms(), 2003.0);
    EXPECT_EQ(estimator.window().front().offset, 2'003'000'000);
    // Window and committed value must move together. With the committed value left at 3,000,000,
    // the blend would give 0.2 * 2,003,000,000 + 0.8 * 3,000,000 = 403,000,000.
    EXPECT_DOUBLE_EQ(estimator.commit_round(), 2'003'000'000.0);
}

TEST(RttFloor, KeepsTheSmallestRoundTripWithinTheWindow) {
    RttFloor floor(10 * s);
    EXPECT_FALSE(floor.floor(0));
    floor.add_sample(0 * s, 5 * ms);
    floor.add_sample(1 * s, 3 * ms);
    // The 4 ms entry is kept although 3 ms is smaller, because it becomes the floor once the older
    // 3 ms ages out.
    floor.add_sample(2 * s, 4 * ms);
    EXPECT_EQ(floor.size(), 2u);  // 5 ms can never be the floor again
    struct Case {
        std::int64_t now;
        std::optional<std::int64_t> floor;
    };
    const Case cases[] = {
        {2 * s, 3 * ms},      {11 * s, 3 * ms},  // exactly the window old: still counts
        {11 * s + 1, 4 * ms},                    // older: the next one
        {12 * s, 4 * ms},     {12 * s + 1, std::nullopt}, {i64_max, std::nullopt},  // ages saturate
        {i64_min, 3 * ms},  // a time before every entry: no age beyond the window
    };
    // A query removes no entries: the last case finds 3 ms again after earlier ones found nothing
    // in the window.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(floor.floor(c.now), c.floor);
    }
    // an equal round trip replaces the older entry
    floor.add_sample(3 * s, 3 * ms);
    EXPECT_EQ(floor.size(), 1u);
    // The newer time is what counts: at 13 s the entry from 3 s is exactly 10 s old, whereas the
    // one from 1 s would have expired.
    EXPECT_EQ(floor.floor(13 * s), 3 * ms);
    // a new sample ages out what its window no longer covers
    floor.add_sample(14 * s, 9 * ms);
    floor.add_sample(14 * s, 9 * ms + 1);
    // The entry from 3 s is 11 s old at 14 s and goes. The slightly larger second sample stays
    // behind the first.
    EXPECT_EQ(floor.size(), 2u);
    EXPECT_EQ(floor.floor(14 * s), 9 * ms);
}

TEST(RttFloor, NeverHoldsMoreThanItsCapacityOrOverflowsOnExtremeTimes) {
    RttFloor floor(i64_max);
    // Rising round trips at one time neither replace one another nor age out, so only the capacity
    // limits them. The oldest are dropped, which leaves 904 as the smallest.
    for (std::int64_t i = 0; i < 5000; ++i)
        floor.add_sample(0, i);
    EXPECT_EQ(floor.size(), RttFloor::max_entries);
    EXPECT_EQ(floor.floor(0), 5000 - 4096);

    RttFloor extremes(1 * s);
    extremes.add_sample(i64_min, 5);
    extremes.add_sample(i64_max, 7);  // i64_max - i64_min saturates: the first entry ages out
    EXPECT_EQ(extremes.size(), 1u);
    EXPECT_EQ(extremes.floor(i64_max), 7);
}

TEST(RttEwma, TimeoutFollowsTheSmoothedRoundTrip) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> rtts;
        std::uint64_t min_ms, max_ms, timeout;
    };
    // The timeout is the smoothed round trip plus four times its variation, cut to whole
    // milliseconds and then clamped. A first sample sets the variation to half of itself: 10 + 4 *
    // 5 = 30 ms. The second must update the variation against the old average of 10 ms; using the
    // new 11.25 ms would give 35 instead of 36. Without samples the upper bound is returned.
    const Case cases[] = {
        {"before any sample", {}, 400, 5000, 5000},
        {"10 ms: 30 ms clamped up", {10 * ms}, 400, 5000, 400},
        // rttvar 0.75 * 5 + 0.25 * 10 = 6.25 ms, srtt 8.75 + 2.5 = 11.25 ms: 36.25 ms
        {"second sample", {10 * ms, 20 * ms}, 0, 5000, 36},
        {"huge round trips: clamped down", {4000 * ms, 9000 * ms}, 400, 5000, 5000},
        {"negative round trips count as 0", {-50 * ms}, 0, 5000, 0},
        {"the largest round trip",
         {i64_max},
         0,
         std::numeric_limits<std::uint64_t>::max(),
         static_cast<std::uint64_t>(static_cast<double>(i64_max) * 3.0 / 1e6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RttEwma ewma;
        for (std::int64_t rtt : c.rtts)
            ewma.observe(rtt);
        EXPECT_EQ(ewma.timeout_ms(c.min_ms, c.max_ms), c.timeout);
    }
}

TEST(RttEwma, ReversedBoundsAreABrokenInvariant) {
    RttEwma ewma;
    // The bounds are checked even though no sample has been observed; equal bounds are allowed.
    EXPECT_THROW((void)ewma.timeout_ms(5000, 400), common::BrokenInvariant);
    EXPECT_EQ(ewma.timeout_ms(400, 400), 400u);
}

// Samples every 2 s from t = 100 s on.
std::int64_t at(int i) {
    return 100 * s + i * 2 * s;
}

TEST(FrequencyEstimator, FitsAConstantDriftOnceThreeSamplesAreHeld) {
    FrequencyEstimator freq(90, 30, 60.0, 5.0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(freq.valid());
        // 20 ns more every 2 s is 10 ns per second, or 10 ppb. The 30 samples and 60 s given to
        // the constructor do not hold back valid(); they matter for usable().
        freq.add(at(i), 3 * ms, 5'000 + 10 * 2 * i);  // 10 ns per second
    }
    EXPECT_TRUE(freq.valid());
    EXPECT_NEAR(freq.slope_ppb(), 10.0, 1e-9);
    EXPECT_NEAR(freq.se_ppb(), 0.0, 1e-9);
    EXPECT_NEAR(freq.sigma_ns(), 0.0, 1e-9);
    EXPECT_EQ(freq.span_ns(), 4 * s);
}

// A sample that comes no later than the newest, or whose round trip exceeds 1.5 times the minimum,
// is dropped and leaves the fit alone. A gap above 30 s or an offset more than 2 ms off the line
// discards the old samples instead and starts again from the new one. Values exactly on these
// limits are kept.
TEST(FrequencyEstimator, IgnoresRestartsOrKeepsEachSample) {
    struct Case {
        const char* name;
        std::int64_t t;
        std::int64_t rtt;
        std::int64_t offset;
        std::size_t count_after;  // 5 held before
        bool valid_after;
    };
    // five samples on a flat line at 3 ms round trip; the newest at at(4)
    const Case cases[] = {
        {"next sample on the line", at(5), 3 * ms, 0, 6, true},
        {"same time as the previous: ignored", at(4), 3 * ms, 0, 5, true},
        {"earlier time: ignored", at(3), 3 * ms, 0, 5, true},
        {"30 s gap: kept", at(4) + 30 * s, 3 * ms, 0, 6, true},
        {"gap beyond 30 s: restarts", at(4) + 30 * s + 1, 3 * ms, 0, 1, false},
        {"1.5 times the smallest round trip: kept", at(5), 4'500'000, 0, 6, true},
        {"twice the smallest round trip: ignored", at(5), 6 * ms, 0, 5, true},
        {"2 ms off the line: kept", at(5), 3 * ms, 2'000'000, 6, true},
        {"3 ms off the line: restarts", at(5), 3 * ms, 3'000'000, 1, false},
        {"3 ms below the line: restarts", at(5), 3 * ms, -3'000'000, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrequencyEstimator freq(90, 30, 60.0, 5.0);
        for (int i = 0; i < 5; ++i)
            freq.add(at(i), 3 * ms, 0);
        freq.add(c.t, c.rtt, c.offset);
        EXPECT_EQ(freq.sample_count(), c.count_after);
        EXPECT_EQ(freq.valid(), c.valid_after);
        if (c.count_after == 1) {
            EXPECT_EQ(freq.samples().front(), (FrequencyEstimator::Sample{c.t, c.rtt, c.offset}));
            EXPECT_EQ(freq.slope_ppb(), 0.0);
        }
    }
}

TEST(FrequencyEstimator, AnIgnoredRoundTripStillCountsTowardsTheMinimum) {
    FrequencyEstimator freq(90, 30, 60.0, 5.0);
    freq.add(at(0), 10 * ms, 0);
    freq.add(at(1), 2 * ms, 0);  // kept: 2 ms is below 1.5 × 2 ms
    freq.add(at(2), 4 * ms, 0);  // ignored against the 2 ms minimum
    EXPECT_EQ(freq.sample_count(), 2u);
    // a restart keeps only its own round trip: 10 ms is fine afterwards
    freq.add(at(3) + 31 * s, 8 * ms, 0);
    // The restart lowers the count to 1 and this sample makes it 2 again: 10 ms is below 1.5 * 8
    // ms = 12 ms, but would exceed the 3 ms allowed by the earlier minimum.
    freq.add(at(4) + 31 * s, 10 * ms, 0);
    EXPECT_EQ(freq.sample_count(), 2u);
}

TEST(FrequencyEstimator, TheRefitDropsASampleFarOffTheFirstLine) {
    FrequencyEstimator freq(90, 30, 60.0, 5.0);
    for (int i = 0; i < 40; ++i) {
        const std::int64_t noise = (i % 2 == 0) ? 100 : -100;
        // Sample 30 lies 21 s past the middle of the 40 times, whose squared distances from it sum
        // to 21,320 s². A fit including it would therefore tilt by about 1,500,000 * 21 / 21,320,
        // or 1,477 ppb.
        const std::int64_t off = 500 * 2 * i + noise + (i == 30 ? 1'500'000 : 0);  // 500 ppb
        freq.add(at(i), 3 * ms, off);
    }
    ASSERT_EQ(freq.sample_count(), 40u);  // 1.5 ms is inside the 2 ms outlier gate
    // kept, the far sample would pull the slope by about 1,500 ppb
    EXPECT_NEAR(freq.slope_ppb(), 500.0, 1.0);
    EXPECT_LT(freq.sigma_ns(), 200.0);  // the refit's, without the far sample
}

TEST(FrequencyEstimator, UsableNeedsCountSpanAndStandardError) {
    // a perfect line: se 0; three samples over 4 s
    auto line = [](std::size_t min_samples, double min_span_s, double max_se_ppm, int count) {
        FrequencyEstimator freq(90, min_samples, min_span_s, max_se_ppm);
        for (int i = 0; i < count; ++i)
            freq.add(at(i), 3 * ms, 100 * i);
        return freq.usable();
    };
    // Count and span limits are inclusive: three samples span exactly 4 s, and a single nanosecond
    // more is refused below.
    EXPECT_TRUE(line(3, 4.0, 5.0, 3));
    EXPECT_FALSE(line(4, 4.0, 5.0, 3));          // too few
    EXPECT_FALSE(line(3, 4.000000001, 5.0, 3));  // too short
    EXPECT_FALSE(line(3, 4.0, 5.0, 2));          // no fit yet
    EXPECT_TRUE(line(0, 0.0, 5.0, 3));           // min_samples is at least 3
    EXPECT_FALSE(line(0, 0.0, 5.0, 2));

    // the standard-error gate, at its boundary
    auto noisy = [](double max_se_ppm) {
        FrequencyEstimator freq(90, 3, 0.0, max_se_ppm);
        const std::int64_t offsets[] = {0, 900'000, -200'000, 700'000, 100'000};
        for (int i = 0; i < 5; ++i)
            freq.add(at(i), 3 * ms, offsets[i]);
        return freq;
    };
    // The huge limit only serves to read the standard error, converted from ppb to ppm. Used as
    // the limit itself it must pass, and the next smaller double must fail.
    const double se_ppm = noisy(1e9).se_ppb() / 1000.0;
    ASSERT_GT(se_ppm, 1.0);
    EXPECT_TRUE(noisy(se_ppm).usable());
    EXPECT_FALSE(noisy(std::nextafter(se_ppm, 0.0)).usable());
}

TEST(FrequencyEstimator, ConstructionRaisesTheMinimaAndResetKeepsTheSeed) {
    FrequencyEstimator freq(1, 0, 1e300, 5.0);
    // A line needs three samples, so both the minimum count and the window are raised to 3. A span
    // too large for 64-bit nanoseconds saturates, while a negative one is kept as it is.
    EXPECT_EQ(freq.min_samples(), 3u);
    EXPECT_EQ(freq.window(), 3u);
    EXPECT_EQ(freq.min_span_ns(), i64_max);
    EXPECT_EQ(FrequencyEstimator(90, 30, 60.5, 5.0).min_span_ns(), 60'500'000'000);
    EXPECT_EQ(FrequencyEstimator(90, 30, -1.0, 5.0).min_span_ns(), -1'000'000'000);

    for (int i = 0; i < 5; ++i)
        freq.add(at(i), 3 * ms, 7 * i);
    EXPECT_EQ(freq.sample_count(), 3u);  // the window
    EXPECT_EQ(freq.samples().front().t, at(2));

    freq.set_seed({12'000.0, 800.0});
    // The seed is held apart from the samples: it survives the reset and does not show up in
    // slope_ppb().
    freq.reset();
    EXPECT_EQ(freq.seed(), (FrequencySeed{12'000.0, 800.0}));
    EXPECT_EQ(freq.sample_count(), 0u);
    EXPECT_FALSE(freq.valid());
    EXPECT_EQ(freq.slope_ppb(), 0.0);
    // after a reset, any time is new again
    freq.add(at(0), 3 * ms, 0);
    // at(0) is earlier than the last time fed in, at(4), and would have been ignored without the
    // reset.
    EXPECT_EQ(freq.sample_count(), 1u);
}

TEST(FrequencyEstimator, ShiftKeepsTheFitGoing) {
    FrequencyEstimator freq(90, 3, 0.0, 5.0);
    for (int i = 0; i < 4; ++i)
        freq.add(at(i), 3 * ms, 3'000'000 + 20 * i);
    // Only offsets move, not times. Unshifted, the stored line would lie 2 s away from the next
    // sample, far beyond the 2 ms gate, and the fit would restart.
    freq.shift_offsets(-2 * s);
    EXPECT_EQ(freq.samples().back().offset, 2'003'000'060);
    // the next sample, stamped after the step, continues the line
    freq.add(at(4), 3 * ms, 2'003'000'080);
    EXPECT_EQ(freq.sample_count(), 5u);
    EXPECT_NEAR(freq.slope_ppb(), 10.0, 1e-6);
}

}  // namespace
}  // namespace bvtime_sync
