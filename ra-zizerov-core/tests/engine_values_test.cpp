// Leg resolution, the Applied text form, full-frame messages, frame labels
// and loop mapping.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_fixtures.hpp"

namespace bv_gateway_core {
namespace {

using namespace engine_fixtures;  // NOLINT(google-build-using-namespace)

// Either argument may be left out, because leg resolution depends on which of the two the command
// carries.
OutputDescriptor descriptor(std::optional<OutputKind> kind, std::optional<std::string> frame_rate) {
    OutputDescriptor d;
    d.output_id = "out";
    d.kind = kind;
    d.frame_rate = std::move(frame_rate);
    d.output_class = OutputClass::General;
    return d;
}

// The checks run in a fixed order, and the first that fails names the refusal. A command with only
// one of kind and rate is refused for its rate, then a kind with no configured leg is refused, and
// only then is the label read.
TEST(ResolveLegs, SelectsRenamesOrRefusesInCheckOrder) {
    const std::vector<OutputLeg> configured = {
        OutputLeg{"art", OutputKind::Artnet, FrameRate::Fps30}, ltc_leg("ltc-a", FrameRate::Fps30),
        mtc_leg("mtc-a", FrameRate::Fps24), ltc_leg("ltc-b", FrameRate::Fps2997Df),
        mtc_leg("mtc-b", FrameRate::Fps30)};
    const std::vector<OutputLeg> mtc_only = {mtc_leg("mtc-a", FrameRate::Fps24)};

    struct Case {
        const char* name;
        OutputDescriptor output;
        std::vector<OutputLeg> configured;
        std::variant<std::vector<OutputLeg>, LegRefusal> expected;
    };
    // With neither given, legs are grouped as MTC, LTC, Art-Net and keep their configured order
    // within a group, which is why "art" moves from first to last. With both given, the commanded
    // rate replaces the configured one: "ltc-a" goes from 30 to 25 and "ltc-b" from 29.97
    // drop-frame to 25. Labels are matched exactly, so "30 " with its trailing blank is refused.
    const Case cases[] = {
        {"neither: every leg as configured, sorted by kind", descriptor(std::nullopt, std::nullopt),
         configured,
         std::vector<OutputLeg>{mtc_leg("mtc-a", FrameRate::Fps24), mtc_leg("mtc-b", FrameRate::Fps30),
                                ltc_leg("ltc-a", FrameRate::Fps30), ltc_leg("ltc-b", FrameRate::Fps2997Df),
                                OutputLeg{"art", OutputKind::Artnet, FrameRate::Fps30}}},
        {"neither and nothing configured",
         descriptor(std::nullopt, std::nullopt),
         {},
         LegRefusal{"no_output_legs"}},
        {"kind and rate: every leg of the kind at the commanded rate", descriptor(OutputKind::Ltc, "25"),
         configured,
         std::vector<OutputLeg>{ltc_leg("ltc-a", FrameRate::Fps25), ltc_leg("ltc-b", FrameRate::Fps25)}},
        {"kind without rate", descriptor(OutputKind::Mtc, std::nullopt), configured,
         LegRefusal{"unsupported_frame_rate"}},
        {"rate without kind", descriptor(std::nullopt, "25"), configured,
         LegRefusal{"unsupported_frame_rate"}},
        {"kind not configured", descriptor(OutputKind::Ltc, "25"), mtc_only,
         LegRefusal{"armed_requirements_unmet"}},
        {"kind not configured beats a bad label", descriptor(OutputKind::Ltc, "29.97"), mtc_only,
         LegRefusal{"armed_requirements_unmet"}},
        {"bad label for a configured kind", descriptor(OutputKind::Mtc, "29.97df"), configured,
         LegRefusal{"unsupported_frame_rate"}},
        {"label with a blank", descriptor(OutputKind::Mtc, "30 "), configured,
         LegRefusal{"unsupported_frame_rate"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine::resolve_legs(c.output, c.configured), c.expected) << c.name;
    }
}

TEST(AppliedText, NamesTheOutcome) {
    EXPECT_EQ(Applied::Accepted.to_string(), "Accepted");
    EXPECT_EQ(Applied::IgnoredStale.to_string(), "IgnoredStale");
    EXPECT_EQ(fmt::format("{}", Applied::Refused("refused_seek_step")), "Refused(\"refused_seek_step\")");
    // The reason takes part in equality, so a test that expects a refusal has to name the right
    // one.
    EXPECT_NE(Applied::Refused("a"), Applied::Refused("b"));
}

TEST(FullFrameMessage, CarriesRateCodeAndFiveBitHours) {
    struct Case {
        Timecode tc;
        std::array<std::uint8_t, 10> bytes;
    };
    // The sixth byte packs the rate code above five bits of hours. Code 1 with hour 1 gives 0x20 +
    // 0x01 = 0x21, and code 3 with hour 2 gives 0x60 + 0x02 = 0x62. Hour 33 keeps only 33 - 32 =
    // 1, which gives 0x61.
    const Case cases[] = {
        {{FrameRate::Fps25, 1, 0, 0, 0}, {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0, 0, 0, 0xF7}},
        {{FrameRate::Fps24, 23, 59, 59, 23}, {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x17, 59, 59, 23, 0xF7}},
        {{FrameRate::Fps2997Df, 0, 1, 0, 2}, {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x40, 1, 0, 2, 0xF7}},
        {{FrameRate::Fps2997Ndf, 2, 3, 4, 5}, {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x62, 3, 4, 5, 0xF7}},
        // Hours past 31 are cut to five bits; the other fields go as they are.
        {{FrameRate::Fps30, 33, 70, 4, 5}, {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x61, 70, 4, 5, 0xF7}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine::full_frame_message(c.tc), c.bytes) << c.tc;
}

TEST(TimecodeOfFrame, LabelsFrameNumbers) {
    struct Case {
        FrameRate rate;
        std::int64_t frame;
        Timecode tc;
    };
    // Negative frames are held at zero and do not wrap backwards. Upwards the label wraps by the
    // day: 207 hours are 8 days and 15 hours, so one frame more reads 15:00:00:01. A drop-frame
    // hour has 108000 - 2 * 54 = 107892 frames, since two labels are skipped in 54 of its 60
    // minutes; the tenth minute skips none, so frame 17982 is 00:10:00;00.
    const Case cases[] = {
        {FrameRate::Fps25, -7, {FrameRate::Fps25, 0, 0, 0, 0}},
        {FrameRate::Fps25, 90000, {FrameRate::Fps25, 1, 0, 0, 0}},
        // Labels wrap at 24 hours, drop-frame numbering included.
        {FrameRate::Fps24, 24 * 86400 - 1, {FrameRate::Fps24, 23, 59, 59, 23}},
        {FrameRate::Fps24, 24 * 86400, {FrameRate::Fps24, 0, 0, 0, 0}},
        {FrameRate::Fps25, 25 * 3600 * 207 + 1, {FrameRate::Fps25, 15, 0, 0, 1}},
        {FrameRate::Fps2997Df, 24 * 107892 - 1, {FrameRate::Fps2997Df, 23, 59, 59, 29}},
        {FrameRate::Fps2997Df, 24 * 107892, {FrameRate::Fps2997Df, 0, 0, 0, 0}},
        {FrameRate::Fps30, std::int64_t{1} << 62,
         brenovalt_mtc::Timecode::from_frame_number(FrameRate::Fps30,
                                                    (std::uint64_t{1} << 62) % (30 * 86400))},
        {FrameRate::Fps2997Df, 1799, {FrameRate::Fps2997Df, 0, 0, 59, 29}},
        {FrameRate::Fps2997Df, 1800, {FrameRate::Fps2997Df, 0, 1, 0, 2}},
        {FrameRate::Fps2997Df, 17982, {FrameRate::Fps2997Df, 0, 10, 0, 0}},
        {FrameRate::Fps2997Ndf, 108000, {FrameRate::Fps2997Ndf, 1, 0, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine::timecode_of_frame(c.rate, c.frame), c.tc) << c.frame;

    // Every label is valid and counts back to its frame number.
    for (FrameRate rate : {FrameRate::Fps24, FrameRate::Fps25, FrameRate::Fps2997Df, FrameRate::Fps2997Ndf,
                           FrameRate::Fps30}) {
        // The limit is one day at 24 fps, the rate with the fewest frames in a day, so no rate
        // reaches its wrap and the count must come back unchanged. A stride of 7 shares no factor
        // with 24, 25 or 30 and so still visits every frame digit.
        for (std::int64_t n = 0; n < 24 * 3600 * 24; n += 7) {
            const Timecode tc = engine::timecode_of_frame(rate, n);
            ASSERT_TRUE(tc.is_valid()) << tc;
            ASSERT_EQ(tc.frame_count(), static_cast<std::uint64_t>(n)) << tc;
        }
    }
}

// Every frame's start, at a whole millisecond, is that frame, and the
// millisecond before it the frame before, at every rate.
TEST(FrameAtPosition, AFrameStartsAtItsFirstMillisecondAtEveryRate) {
    struct Case {
        FrameRate rate;
        double position_ms;
        std::int64_t frame;
    };
    // At 25 fps, 1160 / 40 is exactly 29, while 1159 / 40 = 28.975 is still frame 28. Thirty
    // frames at 29.97 last exactly 1001 ms. Positions below zero round down, so -0.5 is frame -1
    // and is not held at 0 as timecode_of_frame does.
    const Case cases[] = {
        {FrameRate::Fps25, 1160.0, 29},       {FrameRate::Fps25, 1159.0, 28},
        {FrameRate::Fps2997Ndf, 1001.0, 30},  {FrameRate::Fps2997Df, 1001.0, 30},
        {FrameRate::Fps2997Df, 1000.999, 29}, {FrameRate::Fps30, 4100.0, 123},
        {FrameRate::Fps30, 3600000.0, 108000}, {FrameRate::Fps24, 125.0, 3},
        {FrameRate::Fps25, -0.5, -1},         {FrameRate::Fps25, 0.0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine::frame_at_position(c.rate, c.position_ms), c.frame) << c.rate << " " << c.position_ms;

    // Exhaustively over a day's whole milliseconds that start a frame:
    // frame n starts at n * 1000 / fps ms exactly when that is whole.
    struct Rate {
        // The rate is a ratio of whole numbers, 30000 frames in 1001000 ms for 29.97, so the
        // expected values are computed without any floating-point rounding.
        FrameRate rate;
        std::int64_t frames_per_unit;
        std::int64_t ms_per_unit;
    };
    for (const Rate r : {Rate{FrameRate::Fps24, 24, 1000}, Rate{FrameRate::Fps25, 25, 1000},
                         Rate{FrameRate::Fps2997Df, 30000, 1001000}, Rate{FrameRate::Fps2997Ndf, 30000, 1001000},
                         Rate{FrameRate::Fps30, 30, 1000}}) {
        for (std::int64_t n = 0; n < 24 * 3600 * 30; ++n) {
            // Leaves every third frame at 24 and 30 fps, every thirtieth at 29.97 and each one at
            // 25. The largest product is about 2.6e12, far inside int64.
            if (n * r.ms_per_unit % r.frames_per_unit != 0) continue;
            const std::int64_t ms = n * r.ms_per_unit / r.frames_per_unit;
            ASSERT_EQ(engine::frame_at_position(r.rate, static_cast<double>(ms)), n) << r.rate << " " << ms;
            // A microsecond before the start must already be the earlier frame, so any tolerance
            // for rounding has to be smaller than that. For n = 0 the expected frame is -1.
            ASSERT_EQ(engine::frame_at_position(r.rate, static_cast<double>(ms) - 0.001), n - 1) << r.rate << " " << ms;
        }
    }
}

TEST(LoopMapping, PassesPositionsAndFrames) {
    const PlanLoop open{std::nullopt, 10000.0, 5000.0};
    const PlanLoop twice{2, 10000.0, 5000.0};
    struct Case {
        // Held by reference, so the loops have to be declared before the cases and outlive them.
        const PlanLoop& loop;
        double position;
        double passes;
    };
    // At 40000 six periods have gone by since 10000, but a count of 2 stops there, so the position
    // maps to 40000 - 2 * 5000 = 30000. A position before the region has zero passes, not a
    // negative number.
    const Case cases[] = {
        {open, 9999.0, 0.0},   {open, 14998.999, 0.0}, {open, 14999.9995, 1.0},  // 0.001 ms early
        {open, 15000.0, 1.0},  {open, 19998.0, 1.0},   {open, 20000.0, 2.0},
        {twice, 40000.0, 2.0},  // the count caps the passes
        {open, -5.0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine::loop_passes(c.loop, c.position), c.passes) << c.position;
        EXPECT_EQ(engine::loop_mapped_position(c.loop, c.position), c.position - 5000.0 * c.passes)
            << c.position;
    }

    const double d30 = brenovalt_mtc::frame_duration_ms(FrameRate::Fps30);
    EXPECT_EQ(engine::loop_mapped_frame(open, 449, d30), 449);
    // Frame 450 starts at 15000 ms, the end of the region. One pass of 5000 ms is 150 frames at 30
    // fps, which leads back to frame 300, the restart point.
    EXPECT_EQ(engine::loop_mapped_frame(open, 450, d30), 300);
    EXPECT_EQ(engine::loop_mapped_frame(open, 600, d30), 300);
    // Two passes take off 300 frames and no more.
    EXPECT_EQ(engine::loop_mapped_frame(twice, 1200, d30), 900);  // past the count: runs on
    EXPECT_EQ(engine::loop_mapped_frame(open, -3, d30), 0);
    // A region that begins before position 0 maps frames below zero, which
    // count as frame 0.
    const PlanLoop before_zero{std::nullopt, -1000.0, 2000.0};
    EXPECT_EQ(engine::loop_mapped_frame(before_zero, 24, 40.0), 24);
    // One pass shifts by 2000 / 40 = 50 frames, and 26 - 50 = -24 is held at 0. Frame 24, at
    // position 960, is still short of the region's end at 1000 and stays as it is.
    EXPECT_EQ(engine::loop_mapped_frame(before_zero, 26, 40.0), 0);  // position 1040 maps to -960
    EXPECT_EQ(engine::loop_mapped_frame(before_zero, 52, 40.0), 2);
    // round(period * passes / frame) rounds half away from zero: 100 / 40 = 2.5 shifts by 3.
    EXPECT_EQ(engine::loop_mapped_frame(PlanLoop{std::nullopt, 0.0, 100.0}, 4, 40.0), 1);
}

}  // namespace
}  // namespace bv_gateway_core
