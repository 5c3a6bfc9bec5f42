// Every valid label of a day at every rate, through its frame count and its
// position and back.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "brenovalt_mtc/timecode.hpp"

namespace brenovalt_mtc {
namespace {

constexpr std::array<FrameRate, 5> kAllRates{FrameRate::Fps24, FrameRate::Fps25, FrameRate::Fps2997Df,
                                             FrameRate::Fps2997Ndf, FrameRate::Fps30};

template <class Visit>
void for_each_valid_label(FrameRate rate, Visit visit) {
    const std::uint8_t fps = nominal_fps(rate);
    for (std::uint8_t h = 0; h < 24; ++h)
        for (std::uint8_t m = 0; m < 60; ++m)
            for (std::uint8_t s = 0; s < 60; ++s)
                for (std::uint8_t f = 0; f < fps; ++f) {
                    const Timecode tc{rate, h, m, s, f};
                    if (tc.is_valid()) visit(tc);
                }
}

TEST(TimecodeRoundTrip, LabelsCountConsecutiveFrames) {
    for (FrameRate rate : kAllRates) {
        SCOPED_TRACE(wire_label(rate));
        std::uint64_t expected = 0;
        int failures = 0;
        for_each_valid_label(rate, [&](const Timecode& tc) {
            if (tc.frame_count() != expected && ++failures < 10)
                ADD_FAILURE() << tc << " counts " << tc.frame_count();
            ++expected;
        });
        EXPECT_EQ(expected, rate == FrameRate::Fps2997Df ? 2589408u : 86400u * nominal_fps(rate));
    }
}

// A label's own position may come back one frame lower: the floor sees the
// product just under the frame number (00:00:01:04 at 25 is one such). Half a
// frame later it must always give the label itself.
TEST(TimecodeRoundTrip, PositionGivesTheLabelBackOrTheFrameBefore) {
    for (FrameRate rate : kAllRates) {
        SCOPED_TRACE(wire_label(rate));
        const double half_frame_ms = frame_duration_ms(rate) / 2.0;
        int failures = 0;
        std::uint64_t one_lower = 0;
        for_each_valid_label(rate, [&](const Timecode& tc) {
            const double position = tc.to_position_ms();
            const Timecode mid = Timecode::from_position_ms(rate, position + half_frame_ms);
            const Timecode at = Timecode::from_position_ms(rate, position);
            const bool at_ok = at == tc || (at.frame_count() + 1 == tc.frame_count() && at.is_valid());
            if (at != tc) ++one_lower;
            if ((mid != tc || !at_ok) && ++failures < 10) {
                ADD_FAILURE() << tc << " at " << position << " ms gives " << at << ", half a frame on "
                              << mid;
            }
        });
        RecordProperty(std::string("one_lower_") + std::string(wire_label(rate)),
                       static_cast<int>(one_lower));
    }
    EXPECT_EQ(
        Timecode::from_position_ms(FrameRate::Fps25, Timecode{FrameRate::Fps25, 0, 0, 1, 4}.to_position_ms()),
        (Timecode{FrameRate::Fps25, 0, 0, 1, 3}));
}

}  // namespace
}  // namespace brenovalt_mtc
