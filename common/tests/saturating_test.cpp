/*
 * Checks conversions from double to integer, and 64-bit addition and subtraction, that stop at the
 * limits of the type instead of overflowing. Tables pair inputs with results on both sides of each
 * limit, and two compile-time checks at the end need the cast to be usable in constant
 * expressions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "common/saturating.hpp"

namespace common {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(SaturatingCast, TruncatesTowardZeroAndClamps) {
    // One input with its expected result for each of four target types, since the same value may
    // fit one and be clamped in another.
    struct Case {
        double in;
        int64_t i64;
        uint64_t u64;
        int32_t i32;
        uint8_t u8;
    };
    // NaN gives 0 in every type. 9.3e18 is above the int64_t limit of about 9.22e18 but fits
    // uint64_t, whose limit is about 1.84e19; 1.9e19 passes both. -1.9 becomes -1 when signed and
    // 0 when unsigned.
    const Case cases[] = {
        {0.0, 0, 0, 0, 0},
        {-0.0, 0, 0, 0, 0},
        {1.9, 1, 1, 1, 1},
        {-1.9, -1, 0, -1, 0},
        {255.99, 255, 255, 255, 255},
        {256.0, 256, 256, 256, 255},
        {nan, 0, 0, 0, 0},
        {-nan, 0, 0, 0, 0},
        {inf, INT64_MAX, UINT64_MAX, INT32_MAX, 255},
        {-inf, INT64_MIN, 0, INT32_MIN, 0},
        {9.3e18, INT64_MAX, 9300000000000000000ULL, INT32_MAX, 255},
        {1.9e19, INT64_MAX, UINT64_MAX, INT32_MAX, 255},
        {-9.3e18, INT64_MIN, 0, INT32_MIN, 0},
        {2147483647.5, 2147483647, 2147483647, INT32_MAX, 255},
        {2147483648.0, 2147483648LL, 2147483648ULL, INT32_MAX, 255},
        {-2147483649.0, -2147483649LL, 0, INT32_MIN, 0},
        // The largest double below 2^63 still fits.
        {9223372036854774784.0, 9223372036854774784LL, 9223372036854774784ULL, INT32_MAX, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(saturating_cast<int64_t>(c.in), c.i64);
        EXPECT_EQ(saturating_cast<uint64_t>(c.in), c.u64);
        EXPECT_EQ(saturating_cast<int32_t>(c.in), c.i32);
        EXPECT_EQ(saturating_cast<uint8_t>(c.in), c.u8);
    }
}

TEST(SaturatingCast, FloorRoundsTowardMinusInfinity) {
    // Here floor and cast part ways: truncation would give 0.
    EXPECT_EQ(saturating_floor<int64_t>(-0.5), -1);
    // The closest double below 29, so rounding to nearest at some step would show up as 29.
    EXPECT_EQ(saturating_floor<int64_t>(28.999999999999996), 28);
    // The floor is -1, which is then clamped to the unsigned minimum.
    EXPECT_EQ(saturating_floor<uint64_t>(-0.5), 0u);
    EXPECT_EQ(saturating_floor<int64_t>(nan), 0);
}

TEST(SaturatingArithmetic, ClampsAtBothEndsAndIsExactInside) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t a, b, sum, difference;
    };
    // The pairs around min sit one step apart: 0 - min is one more than max and is clamped, while
    // -1 - min is exactly max and needs no clamping. max + min is -1, also exact.
    const Case cases[] = {
        {1, 2, 3, -1},           {max, 1, max, max - 1}, {max, -1, max - 1, max},
        {min, -1, min, min + 1}, {min, 1, min + 1, min}, {0, min, min, max},
        {-1, min, min, max},     {max, min, -1, max},    {min, max, -1, min},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum);
        EXPECT_EQ(saturating_sub(c.a, c.b), c.difference);
    }
}

// A failure here stops the build rather than a test run.
static_assert(saturating_cast<int16_t>(40000.0) == 32767);
static_assert(saturating_cast<int16_t>(-40000.0) == -32768);

}  // namespace
}  // namespace common
