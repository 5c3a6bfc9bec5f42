// The quarter-frame stream of a whole day at every rate, read back by the
// assembler.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "brenovalt_mtc/input.hpp"
#include "brenovalt_mtc/qf.hpp"

namespace brenovalt_mtc {
namespace {

constexpr std::array<FrameRate, 5> kAllRates{FrameRate::Fps24, FrameRate::Fps25, FrameRate::Fps2997Df,
                                             FrameRate::Fps2997Ndf, FrameRate::Fps30};

std::uint64_t frames_per_day(FrameRate rate) {
    return rate == FrameRate::Fps2997Df ? 2589408u : 86400u * nominal_fps(rate);
}

// Seeds at frame `first_frame` (0 or 1) and runs one day of cycles: every
// cycle must read back as the timecode it carried, two frames on from the last,
// stamped with its piece 0's time; the day ends back at the seed.
void run_day(FrameRate rate, std::uint8_t first_frame) {
    const Timecode seed{rate, 0, 0, 0, first_frame};
    const FrameRate read_back = rate == FrameRate::Fps2997Ndf ? FrameRate::Fps30 : rate;
    QfEncoder encoder{seed, 0};
    InputAssembler assembler;
    const std::uint64_t cycles = frames_per_day(rate) / 2;
    const double qf_ms = frame_duration_ms(rate) / 4.0;
    double t = 0.0;
    int failures = 0;
    for (std::uint64_t i = 0; i < cycles && failures < 10; ++i) {
        Timecode sent = encoder.current;
        const double piece0_time = t;
        std::optional<std::pair<double, Timecode>> got;
        for (int piece = 0; piece < 8; ++piece, t += qf_ms) {
            const auto r = assembler.push(encoder.next(), t);
            if (piece < 7 && r) ADD_FAILURE() << "result before piece 7 at " << sent;
            if (piece == 7) got = r;
        }
        const bool count_ok = sent.frame_count() == first_frame + 2 * i;
        sent.rate = read_back;
        if (!count_ok || !sent.is_valid() || !got || got->first != piece0_time || got->second != sent) {
            ++failures;
            ADD_FAILURE() << "cycle " << i << ": sent " << sent << " (count " << sent.frame_count()
                          << "), got " << (got ? got->second.to_string() : std::string("nothing"));
        }
    }
    EXPECT_EQ(encoder.current, seed);
    EXPECT_EQ(encoder.next_piece, 0);
}

TEST(QfRoundTrip, EveryEvenFrameOfADay) {
    for (FrameRate rate : kAllRates) {
        SCOPED_TRACE(wire_label(rate));
        run_day(rate, 0);
    }
}

TEST(QfRoundTrip, EveryOddFrameOfADay) {
    for (FrameRate rate : kAllRates) {
        SCOPED_TRACE(wire_label(rate));
        run_day(rate, 1);
    }
}

}  // namespace
}  // namespace brenovalt_mtc
