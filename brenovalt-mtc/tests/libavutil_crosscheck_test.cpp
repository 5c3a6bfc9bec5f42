// Our frame numbering and labels against FFmpeg's timecode helpers, frame by
// frame over a whole day at every rate.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/timecode.h>
}

#include "brenovalt_mtc/timecode.hpp"
#include "stride.hpp"

namespace brenovalt_mtc {
namespace {

struct AvRate {
    FrameRate rate;
    int fps;
    int flags;
};

constexpr std::array<AvRate, 5> kAvRates{{
    {FrameRate::Fps24, 24, 0},
    {FrameRate::Fps25, 25, 0},
    {FrameRate::Fps2997Df, 30, AV_TIMECODE_FLAG_DROPFRAME},
    {FrameRate::Fps2997Ndf, 30, 0},
    {FrameRate::Fps30, 30, 0},
}};

// Frames per day of labels: 29.97DF skips two numbers in 9 of every 10 minutes.
std::int64_t frames_per_day(FrameRate rate) {
    return rate == FrameRate::Fps2997Df ? 24 * 6 * 17982 : std::int64_t{86400} * nominal_fps(rate);
}

// Our label of frame number n: a position in the middle of that frame, so the
// floor lands on n whatever the rounding of the double arithmetic.
Timecode label_of_frame(FrameRate rate, std::int64_t n) {
    return Timecode::from_position_ms(rate, (static_cast<double>(n) + 0.5) * 1000.0 / real_fps(rate));
}

void expect_same_as_ffmpeg(const AvRate& r, int flags, std::int64_t first, std::int64_t end,
                           std::int64_t stride) {
    AVTimecode av{};
    ASSERT_EQ(av_timecode_init(&av, AVRational{r.fps, 1}, r.flags | flags, 0, nullptr), 0);
    char theirs[AV_TIMECODE_STR_SIZE];
    std::array<char, 32> ours{};
    int mismatches = 0;
    for (std::int64_t n = first; n < end && mismatches < 10; n += stride) {
        const Timecode tc = label_of_frame(r.rate, n);
        *fmt::format_to_n(ours.data(), ours.size() - 1, "{}", tc).out = '\0';
        av_timecode_make_string(&av, theirs, static_cast<int>(n));
        if (std::strcmp(ours.data(), theirs) != 0 || tc.frame_count() != static_cast<std::uint64_t>(n)) {
            ADD_FAILURE() << wire_label(r.rate) << " frame " << n << ": ours " << ours.data() << " (count "
                          << tc.frame_count() << "), ffmpeg " << theirs;
            ++mismatches;
        }
    }
}

TEST(LibavutilCrossCheck, EveryFrameOfADay) {
    for (const AvRate& r : kAvRates) {
        SCOPED_TRACE(wire_label(r.rate));
        expect_same_as_ffmpeg(r, AV_TIMECODE_FLAG_24HOURSMAX, 0, frames_per_day(r.rate), test_stride(1, 13));
    }
}

TEST(LibavutilCrossCheck, HoursRunOnPastADay) {
    for (const AvRate& r : kAvRates) {
        SCOPED_TRACE(wire_label(r.rate));
        const std::int64_t day = frames_per_day(r.rate);
        expect_same_as_ffmpeg(r, 0, day - 100, day + day / 24 + 100, test_stride(1, 13));
        // 99 hours and on: the day boundary is not special.
        expect_same_as_ffmpeg(r, 0, day * 99 / 24 - 2000, day * 99 / 24 + 2000, 1);
    }
}

}  // namespace
}  // namespace brenovalt_mtc
