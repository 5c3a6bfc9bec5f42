/*
 * Checks the frame rate functions against a hand-written table of expected values, one row per
 * rate, and checks that near-miss labels are refused. The expected numbers are stated here rather
 * than taken from the library's own table, so a wrong entry there cannot confirm itself.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>

#include "brenovalt_mtc/rate_code.hpp"
#include "brenovalt_mtc/timecode.hpp"

namespace brenovalt_mtc {
namespace {

struct RateRow {
    FrameRate rate;
    std::uint8_t code;
    std::string_view label;
    std::uint8_t nominal;
    double real;
    double frame_ms;
    std::uint8_t mtc_code;
    // Differs from `rate` only for 29.97NDF, which shares code 3 with 30.
    FrameRate read_back;
};

const std::array<RateRow, 5> kRates{{
    {FrameRate::Fps24, 0, "24", 24, 24.0, 1000.0 / 24.0, 0, FrameRate::Fps24},
    {FrameRate::Fps25, 1, "25", 25, 25.0, 40.0, 1, FrameRate::Fps25},
    {FrameRate::Fps2997Df, 2, "29.97DF", 30, 30000.0 / 1001.0, 1001.0 / 30.0, 2, FrameRate::Fps2997Df},
    {FrameRate::Fps2997Ndf, 3, "29.97NDF", 30, 30000.0 / 1001.0, 1001.0 / 30.0, 3, FrameRate::Fps30},
    {FrameRate::Fps30, 4, "30", 30, 30.0, 1000.0 / 30.0, 3, FrameRate::Fps30},
}};

TEST(FrameRate, CodesLabelsAndRates) {
    for (const RateRow& row : kRates) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(static_cast<std::uint8_t>(row.rate), row.code);
        // The rate must stay one byte wide, as its codes are stored by other modules.
        EXPECT_EQ(sizeof(row.rate), 1u);
        EXPECT_EQ(wire_label(row.rate), row.label);
        EXPECT_EQ(fmt::format("{}", row.rate), row.label);
        EXPECT_EQ(frame_rate_from_wire_label(row.label), row.rate);
        EXPECT_EQ(nominal_fps(row.rate), row.nominal);
        // This comparison tolerates a few units in the last place, since 30000.0 / 1001.0 is
        // computed here; the exact literal is compared after the loop.
        EXPECT_DOUBLE_EQ(real_fps(row.rate), row.real);
        EXPECT_NEAR(frame_duration_ms(row.rate), row.frame_ms, 1e-9);
        EXPECT_EQ(is_drop_frame(row.rate), row.rate == FrameRate::Fps2997Df);
        EXPECT_EQ(mtc_rate_code(row.rate), row.mtc_code);
        EXPECT_EQ(frame_rate_from_mtc_code(row.mtc_code), row.read_back);
    }
    // The 29.97 rates use the double nearest 30000/1001, written out.
    EXPECT_EQ(real_fps(FrameRate::Fps2997Df), 29.97002997002997);
}

TEST(FrameRate, OnlyExactWireLabelsAreRecognised) {
    // The near misses cover wrong case, added spaces or newline, prefixes such as "2", longer
    // texts such as "250", and the empty label.
    for (std::string_view label : {"29.97df", "29.97", "30 ", " 30", "", "29.97 DF", "24.0", "2", "250",
                                   "29.97NDFX", "DF", "ndf", "30\n"}) {
        EXPECT_EQ(frame_rate_from_wire_label(label), std::nullopt) << '"' << label << '"';
    }
}

}  // namespace
}  // namespace brenovalt_mtc
