/*
 * Pins the timecode arithmetic to worked numbers, in both directions between a position in
 * milliseconds and a label. Going to a label floors to a whole frame, limits what does not fit and
 * leaves hours past 23 standing; going back counts frames from the fields as they are. The
 * conversions therefore accept labels that is_valid refuses, and the tests keep the two matters
 * apart. Differences, validity and the text form are checked on hand-made labels.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "brenovalt_mtc/timecode.hpp"

namespace brenovalt_mtc {
namespace {

constexpr FrameRate k24 = FrameRate::Fps24;
constexpr FrameRate k25 = FrameRate::Fps25;
constexpr FrameRate kDf = FrameRate::Fps2997Df;
constexpr FrameRate kNdf = FrameRate::Fps2997Ndf;
constexpr FrameRate k30 = FrameRate::Fps30;
// The order matches the label columns in WorkedValues, which are looked up by the same index.
constexpr std::array<FrameRate, 5> kAllRates{k24, k25, kDf, kNdf, k30};

TEST(TimecodeFromPosition, WorkedValues) {
    struct Row {
        double position_ms;
        std::array<const char*, 5> labels;  // 24, 25, 29.97DF, 29.97NDF, 30
    };
    // 60060 ms is 1800 frames at 29.97: without drop-frame that reads 00:01:00:00, with it
    // 00:01:00;02, as numbers 0 and 1 are skipped. At 25 it is 1501.5 frames, floored to 1501, or
    // 00:01:00:01.
    const Row rows[] = {
        {1000.0, {"00:00:01:00", "00:00:01:00", "00:00:00;29", "00:00:00:29", "00:00:01:00"}},
        {60000.0, {"00:01:00:00", "00:01:00:00", "00:00:59;28", "00:00:59:28", "00:01:00:00"}},
        {60060.0, {"00:01:00:01", "00:01:00:01", "00:01:00;02", "00:01:00:00", "00:01:00:01"}},
        {600600.0, {"00:10:00:14", "00:10:00:15", "00:10:00;18", "00:10:00:00", "00:10:00:18"}},
        {3600000.0, {"01:00:00:00", "01:00:00:00", "01:00:00;00", "00:59:56:12", "01:00:00:00"}},
        {86400000.0, {"24:00:00:00", "24:00:00:00", "24:00:00;02", "23:58:33:20", "24:00:00:00"}},
        {-5.0, {"00:00:00:00", "00:00:00:00", "00:00:00;00", "00:00:00:00", "00:00:00:00"}},
    };
    for (const Row& row : rows) {
        for (std::size_t i = 0; i < kAllRates.size(); ++i) {
            // The rate is compared apart from the text, since 25, 30 and 29.97NDF can print the
            // same label.
            const Timecode tc = Timecode::from_position_ms(kAllRates[i], row.position_ms);
            EXPECT_EQ(tc.rate, kAllRates[i]);
            EXPECT_EQ(tc.to_string(), row.labels[i]) << row.position_ms << " ms at " << kAllRates[i];
        }
    }
}

TEST(TimecodeFromPosition, FloorsNeverRounds) {
    // 00:00:01:04 at 25 sits at 1.16 s, but 1.16 * 25.0 is just under 29 in doubles.
    EXPECT_EQ(Timecode::from_position_ms(k25, 1160.0), (Timecode{k25, 0, 0, 1, 3}));
    // One microsecond short of a frame boundary stays on the earlier frame.
    EXPECT_EQ(Timecode::from_position_ms(k25, 39.999), (Timecode{k25, 0, 0, 0, 0}));
    // Exactly one frame at 25, so the boundary itself belongs to the later frame.
    EXPECT_EQ(Timecode::from_position_ms(k25, 40.0), (Timecode{k25, 0, 0, 0, 1}));
}

// Converting a NaN or an out-of-range double to an integer is undefined in C++, so these inputs
// must be dealt with before the cast. NaN and negatives give zero.
TEST(TimecodeFromPosition, NonFiniteAndHugePositionsAreTotal) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (FrameRate rate : kAllRates) {
        SCOPED_TRACE(wire_label(rate));
        const Timecode zero{rate, 0, 0, 0, 0};
        EXPECT_EQ(Timecode::from_position_ms(rate, nan), zero);
        EXPECT_EQ(Timecode::from_position_ms(rate, -inf), zero);
        EXPECT_EQ(Timecode::from_position_ms(rate, -1e300), zero);
        EXPECT_EQ(Timecode::from_position_ms(rate, -0.0), zero);
        // Any position past the 64-bit frame range is the label of the largest
        // frame count, 2^63 - 1, with hours kept in their byte.
        EXPECT_EQ(Timecode::from_position_ms(rate, 1e300), Timecode::from_position_ms(rate, inf));
    }
    // 2^63 - 1 leaves 7 when divided by 24, 25 or 30, hence frame 7 in the rows without
    // drop-frame. 29.97NDF and 30 agree because the same count is labelled at thirty to the second
    // in both.
    EXPECT_EQ(Timecode::from_position_ms(k24, 1e300), (Timecode{k24, 68, 38, 45, 7}));
    EXPECT_EQ(Timecode::from_position_ms(k25, 1e300), (Timecode{k25, 96, 37, 12, 7}));
    EXPECT_EQ(Timecode::from_position_ms(kDf, 1e300), (Timecode{kDf, 30, 22, 15, 29}));
    EXPECT_EQ(Timecode::from_position_ms(kNdf, 1e300), (Timecode{kNdf, 208, 31, 0, 7}));
    EXPECT_EQ(Timecode::from_position_ms(k30, inf), (Timecode{k30, 208, 31, 0, 7}));
}

TEST(TimecodeFromPosition, HoursAreNotWrappedAtTwentyFour) {
    const double hour_ms = 3600000.0;
    EXPECT_EQ(Timecode::from_position_ms(k25, 25 * hour_ms + 40.0), (Timecode{k25, 25, 0, 0, 1}));
    EXPECT_EQ(Timecode::from_position_ms(k30, 255 * hour_ms), (Timecode{k30, 255, 0, 0, 0}));
    // The byte wraps at 256.
    EXPECT_EQ(Timecode::from_position_ms(k24, 256 * hour_ms), (Timecode{k24, 0, 0, 0, 0}));
    // 300 - 256 = 44.
    EXPECT_EQ(Timecode::from_position_ms(k24, 300 * hour_ms), (Timecode{k24, 44, 0, 0, 0}));
    // A converted position is not always a valid label: callers that need hours below 24 have to
    // check or wrap them.
    EXPECT_FALSE(Timecode::from_position_ms(k25, 24 * hour_ms).is_valid());
}

TEST(TimecodeToPosition, CountsElapsedFramesAtTheRealRate) {
    struct Row {
        Timecode tc;
        std::uint64_t count;
        double position_ms;
    };
    // Drop-frame takes two off for each minute begun except every tenth. Ten minutes are 18000 - 9
    // * 2 = 17982 frames. With all fields at 255 there are 15555 minutes, 1555 of them tenths, so
    // 28006905 - 14000 * 2 = 27978905.
    const Row rows[] = {
        {{k25, 1, 0, 0, 0}, 90000, 3600000.0},
        {{k24, 0, 0, 1, 4}, 28, 28000.0 / 24.0},
        {{k30, 0, 1, 0, 1}, 1801, 1801000.0 / 30.0},
        {{kDf, 0, 1, 0, 2}, 1800, 1800 * 1001.0 / 30.0},
        {{kDf, 0, 10, 0, 0}, 17982, 599999.4},    // 0.6 ms short of ten minutes
        {{kDf, 1, 0, 0, 0}, 107892, 3599996.4},   // 3.6 ms short of one hour
        {{kNdf, 1, 0, 0, 0}, 108000, 3603600.0},  // 3.6 s past one hour
        // Fields are used as they stand, whatever their range.
        {{kDf, 255, 255, 255, 255}, 27978905, 27978905 * 1001.0 / 30.0},
        {{k24, 255, 255, 255, 255},
         (3600ull * 255 + 60 * 255 + 255) * 24 + 255,
         ((3600.0 * 255 + 60 * 255 + 255) * 24 + 255) * 1000.0 / 24.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tc.to_string());
        EXPECT_EQ(row.tc.frame_count(), row.count);
        // The tolerance is a millionth of a millisecond up to 1e6 ms and grows in proportion
        // beyond, because the spacing of doubles grows too.
        EXPECT_NEAR(row.tc.to_position_ms(), row.position_ms, 1e-6 * std::max(1.0, row.position_ms / 1e6));
        EXPECT_DOUBLE_EQ(row.tc.to_seconds() * 1000.0, row.tc.to_position_ms());
    }
}

TEST(Timecode, FramesDifference) {
    struct Row {
        Timecode a;
        Timecode b;
        std::int64_t difference;
    };
    // Labels on either side of a dropped pair are neighbours: 00:01:00;02 is frame 1800 and
    // 00:00:59;29 is 1799. Against the same label without drop-frame, which counts 1802, the
    // difference is -2.
    const Row rows[] = {
        {{kDf, 0, 1, 0, 2}, {kDf, 0, 0, 59, 29}, 1},
        {{kDf, 0, 10, 0, 0}, {kDf, 0, 9, 59, 29}, 1},
        {{k25, 1, 0, 0, 0}, {k25, 0, 0, 0, 0}, 90000},
        {{k25, 0, 0, 0, 0}, {k25, 1, 0, 0, 0}, -90000},
        {{kNdf, 0, 1, 0, 0}, {kNdf, 0, 0, 59, 29}, 1},
        {{k24, 0, 0, 2, 0}, {k24, 0, 0, 1, 23}, 1},
        // Rates are not converted: counts at different rates are subtracted as they are.
        {{k30, 0, 0, 1, 0}, {k25, 0, 0, 1, 0}, 5},
        {{kDf, 0, 1, 0, 2}, {kNdf, 0, 1, 0, 2}, -2},
        {{k24, 255, 255, 255, 255}, {k24, 0, 0, 0, 0}, 22405575},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.a.frames_difference(row.b), row.difference) << row.a << " - " << row.b;
        // Swapping the operands must only flip the sign, so the result has to be signed although
        // the counts are not.
        EXPECT_EQ(row.b.frames_difference(row.a), -row.difference) << row.b << " - " << row.a;
    }
}

TEST(Timecode, IsValid) {
    struct Row {
        Timecode tc;
        bool valid;
    };
    // Drop-frame lacks frames 0 and 1 only in second 0 of a minute not divisible by ten:
    // 00:01:00;01 is invalid, while 00:10:00;01 and 00:01:01;00 are valid. The other rows sit on
    // the field limits, with the frame limit set by the nominal rate.
    const Row rows[] = {
        {{kDf, 0, 1, 0, 0}, false},         {{kDf, 0, 1, 0, 1}, false},   {{kDf, 0, 59, 0, 1}, false},
        {{kDf, 0, 10, 0, 0}, true},         {{kDf, 0, 10, 0, 1}, true},   {{kDf, 0, 0, 0, 0}, true},
        {{kDf, 0, 1, 1, 0}, true},          {{kDf, 0, 1, 0, 2}, true},    {{kDf, 23, 59, 59, 29}, true},
        {{kNdf, 0, 1, 0, 0}, true},         {{k30, 0, 1, 0, 0}, true},    {{k24, 0, 0, 0, 23}, true},
        {{k24, 0, 0, 0, 24}, false},        {{k25, 0, 0, 0, 24}, true},   {{k25, 0, 0, 0, 25}, false},
        {{k30, 0, 0, 0, 30}, false},        {{kNdf, 0, 0, 0, 30}, false}, {{k30, 23, 59, 59, 29}, true},
        {{k30, 24, 0, 0, 0}, false},        {{k30, 0, 60, 0, 0}, false},  {{k30, 0, 0, 60, 0}, false},
        {{k25, 255, 255, 255, 255}, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.tc.is_valid(), row.valid) << row.tc << " at " << row.tc.rate;
}

TEST(Timecode, TextForm) {
    struct Row {
        Timecode tc;
        const char* text;
    };
    // A semicolon before the frames marks drop-frame and nothing else does; 29.97NDF prints like
    // 30. Two digits are a minimum width, so 255 prints in full and the text can exceed eleven
    // characters.
    const Row rows[] = {
        {{k25, 1, 0, 0, 0}, "01:00:00:00"},     {{kDf, 0, 1, 0, 2}, "00:01:00;02"},
        {{kNdf, 0, 1, 0, 2}, "00:01:00:02"},    {{k24, 24, 0, 0, 0}, "24:00:00:00"},
        {{k30, 23, 59, 59, 29}, "23:59:59:29"}, {{k30, 100, 5, 255, 7}, "100:05:255:07"},
    };
    for (const Row& row : rows) {
        // The three ways to text must agree, since messages and logs may use any of them.
        EXPECT_EQ(row.tc.to_string(), row.text);
        EXPECT_EQ(fmt::format("{}", row.tc), row.text);
        std::ostringstream os;
        os << row.tc;
        EXPECT_EQ(os.str(), row.text);
    }
}

}  // namespace
}  // namespace brenovalt_mtc
