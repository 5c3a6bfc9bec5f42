/*
 * Pins down how the LTC settings are read from text, first through the bare parsers and then
 * through the readers on top of them. The parsers return nothing for text they refuse, and the
 * readers turn that, and values out of their range, into a default. The reader tests set real
 * environment variables through ScopedEnv, each in its own block so that one setting ends before
 * the next begins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio_test_support.hpp"
#include "bv_gateway_runtime/audio/ltc_env.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"

namespace bv_gateway_runtime::audio {
namespace {

TEST(LtcEnv, StrictIntegerParsing) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> u32;
        std::optional<std::int64_t> i64;
    };
    // One leading sign is allowed and the rest must be decimal digits. Values that do not fit are
    // refused and not clamped: 4294967296 is 2^32, one too many for the 32-bit parser but fine for
    // the 64-bit one.
    const Case cases[] = {
        {"256", 256, 256},
        {"+256", 256, 256},
        {"-256", std::nullopt, -256},
        {"0", 0, 0},
        {"4294967295", 4294967295u, 4294967295},
        {"4294967296", std::nullopt, 4294967296},
        {"9223372036854775807", std::nullopt, std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::nullopt, std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"++1", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ltc_env::parse_u32(c.text), c.u32) << '"' << c.text << '"';
        EXPECT_EQ(ltc_env::parse_i64(c.text), c.i64) << '"' << c.text << '"';
    }
}

TEST(LtcEnv, FloatParsing) {
    struct Case {
        const char* text;
        std::optional<float> value;
    };
    // Unlike the integers, a number too large for a float is accepted and becomes infinity of the
    // same sign.
    const Case cases[] = {
        {"-3", -3.0f},           {"+6.5", 6.5f},        {"1e1", 10.0f},       {".5", 0.5f},
        {"inf", INFINITY},       {"1e60", INFINITY},    {"-1e60", -INFINITY}, {"", std::nullopt},
        {"+", std::nullopt},     {"+-1", std::nullopt}, {" 1", std::nullopt}, {"1dB", std::nullopt},
        {"0x1p3", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ltc_env::parse_f32(c.text), c.value) << '"' << c.text << '"';
    }
    // Kept out of the table because NaN compares unequal to itself.
    const auto nan = ltc_env::parse_f32("NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(LtcEnv, ReadersFallBackToTheirDefaults) {
    using test_support::ScopedEnv;
    {
        ScopedEnv unset(ltc_env::kVolumeDb, std::nullopt);
        EXPECT_EQ(ltc_env::volume_db(), -3.0f);
    }
    // The float parser accepts NaN, so it is the volume reader that must turn it down.
    for (const char* not_accepted : {"NaN", "nan", "-nan", "loud", ""}) {
        ScopedEnv volume(ltc_env::kVolumeDb, not_accepted);
        EXPECT_EQ(ltc_env::volume_db(), -3.0f) << not_accepted;
    }
    {
        ScopedEnv volume(ltc_env::kVolumeDb, "-12.5");
        EXPECT_EQ(ltc_env::volume_db(), -12.5f);
    }
    // Zero and negative numbers are well-formed but still give the default of 2.
    for (const char* text : {"0", "-5", "two", "", "+"}) {
        ScopedEnv trim(ltc_env::kMaxTrim, text);
        EXPECT_EQ(ltc_env::max_trim(), 2) << text;
    }
    {
        ScopedEnv trim(ltc_env::kMaxTrim, "+7");
        EXPECT_EQ(ltc_env::max_trim(), 7);
    }
    // Just the exact text "1" switches this on; "01" has the same value and does not.
    for (const auto& [text, on] : {std::pair{"1", true}, std::pair{"true", false}, std::pair{"01", false},
                                   std::pair{" 1", false}, std::pair{"", false}}) {
        ScopedEnv differential(ltc_env::kDifferential, text);
        EXPECT_EQ(ltc_env::differential(), on) << text;
    }
    {
        ScopedEnv rise(ltc_env::kRiseUs, "junk");
        EXPECT_EQ(ltc_env::rise_us(), 25.0f);
    }
}

}  // namespace
}  // namespace bv_gateway_runtime::audio
