#include "brenovalt_ltc/bit_decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <vector>

namespace brenovalt_ltc {

void PrintTo(EdgeClass edge, std::ostream* os) {
    switch (edge) {
        case EdgeClass::Long:
            *os << "Long";
            return;
        case EdgeClass::Short:
            *os << "Short";
            return;
        case EdgeClass::NoEdge:
            *os << "NoEdge";
            return;
        case EdgeClass::Glitch:
            *os << "Glitch";
            return;
    }
}

namespace {

using E = EdgeClass;

// Drives a decoder with a square wave of +-amplitude made of segments, runs of
// samples at one level with the level flipping between segments. An edge can
// only fall on a segment's first sample: its class is collected and every
// other sample is expected to give NoEdge.
class SquareWave {
public:
    explicit SquareWave(BitDecoder& decoder, float amplitude = 1.0f) : decoder_(decoder), level_(amplitude) {}

    std::vector<EdgeClass> segments(std::initializer_list<std::uint64_t> lengths) {
        std::vector<EdgeClass> classes;
        for (std::uint64_t length : lengths)
            classes.push_back(segment(length));
        return classes;
    }

    EdgeClass segment(std::uint64_t length) {
        const EdgeClass first = decoder_.process_sample(level_);
        for (std::uint64_t i = 1; i < length; ++i) {
            EXPECT_EQ(decoder_.process_sample(level_), E::NoEdge) << "inside a segment of " << length;
        }
        level_ = -level_;
        return first;
    }

    // Samples that must not give an edge; the wave goes on at its own level afterwards.
    void quiet(float value, int count) {
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(decoder_.process_sample(value), E::NoEdge) << value;
    }

private:
    BitDecoder& decoder_;
    float level_;
};

TEST(BitDecoder, ConstantInputNeverGivesAnEdge) {
    for (float value : {0.0f, 0.5f, -1.0f, 1.0f}) {
        BitDecoder decoder;
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ(decoder.process_sample(value), E::NoEdge) << value;
        EXPECT_FALSE(decoder.learned_cell_length());
    }
}

TEST(BitDecoder, SignalBelowTheSilenceRangeGivesNoEdge) {
    // A square of +-0.009 spans 0.018, below the silence range of 0.02.
    BitDecoder quiet;
    SquareWave quiet_wave(quiet, 0.009f);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(quiet_wave.segment(20), E::NoEdge);
    EXPECT_FALSE(quiet.learned_cell_length());

    // +-0.011 spans 0.022 and decodes. Its first segment, against the
    // window's initial zeros, spans only 0.011: silence, so the level is
    // first taken at the second segment and the third only starts the count.
    BitDecoder faint;
    SquareWave faint_wave(faint, 0.011f);
    EXPECT_EQ(faint_wave.segments({20, 20, 20, 20, 10, 10}),
              (std::vector<EdgeClass>{E::NoEdge, E::NoEdge, E::NoEdge, E::Long, E::Long, E::Short}));
    EXPECT_EQ(faint.learned_cell_length(), 20u);
}

TEST(BitDecoder, FirstCrossingSetsLevelFirstEdgeStartsTheCount) {
    BitDecoder decoder;
    SquareWave wave(decoder);
    wave.quiet(0.3f, 1000);
    // Crossing, starting edge, then the first measured interval (20, learned).
    EXPECT_EQ(wave.segments({20, 20, 20, 10, 10}),
              (std::vector<EdgeClass>{E::NoEdge, E::NoEdge, E::Long, E::Long, E::Short}));
    EXPECT_EQ(decoder.learned_cell_length(), 20u);
}

TEST(BitDecoder, IntervalsOfFiveOrLessAreNotLearned) {
    BitDecoder decoder;
    SquareWave wave(decoder);
    EXPECT_EQ(wave.segments({10, 3, 5, 1, 6, 12}),
              (std::vector<EdgeClass>{E::NoEdge, E::NoEdge, E::NoEdge, E::NoEdge, E::NoEdge, E::Short}));
    // 6 is learned: a half-cell length, so equal intervals are Short and 12 is Long.
    EXPECT_EQ(decoder.learned_cell_length(), 6u);
    EXPECT_EQ(wave.segment(1), E::Long);
}

TEST(BitDecoder, ClassifiesIntervalsAgainstTheLearnedLength) {
    struct Case {
        std::uint64_t cell;
        std::uint64_t interval;
        EdgeClass expected;
    };
    const Case cases[] = {
        // A whole-cell length at 48 kHz.
        {20, 10, E::Short},
        {20, 20, E::Long},
        {20, 40, E::Long},
        {20, 6, E::Glitch},   // 0.3
        {20, 61, E::Glitch},  // 3.05
        {20, 7, E::Short},    // exactly 0.35 as a float
        {20, 15, E::Short},   // exactly 0.75
        {20, 16, E::Long},    // 0.8: nearer a whole cell than a half
        {20, 17, E::Long},    // 0.85
        {20, 18, E::Long},    // 0.9
        {20, 22, E::Long},    // 1.1
        {20, 23, E::Long},    // 1.15
        {20, 28, E::Long},    // 1.4
        {20, 29, E::Long},    // 1.45
        {20, 60, E::Long},    // 3.0
        // A half-cell length.
        {10, 10, E::Short},
        {10, 20, E::Long},
        {10, 8, E::Short},   // 0.8: a short half cell
        {10, 11, E::Short},  // 1.1
        {10, 12, E::Short},  // 1.2: a stretched half cell, still far from a whole one
        {10, 14, E::Short},  // 1.4
        {10, 15, E::Long},   // 1.5
        {10, 3, E::Glitch},
        {10, 4, E::Short},
        {10, 30, E::Long},
        {10, 31, E::Glitch},
        // 48 kHz at 25 fps: half cells of 12 samples, whole cells of 24; a
        // frame's last half cell lengthened by a trim of 2 samples is 14.
        {12, 14, E::Short},
        {12, 13, E::Short},
        {12, 24, E::Long},
        {24, 14, E::Short},
        {24, 20, E::Long},
        // Where a length stops counting as a half cell.
        {14, 14, E::Short},
        {15, 15, E::Long},
        {40, 13, E::Glitch},  // 0.325
        {40, 14, E::Short},   // 0.35
        {40, 31, E::Long},    // 0.775
        {40, 34, E::Long},    // 0.85
        {40, 35, E::Long},    // 0.875
    };
    for (const Case& c : cases) {
        BitDecoder decoder;
        SquareWave wave(decoder);
        const auto classes = wave.segments({c.cell, c.cell, c.interval, 1});
        ASSERT_EQ(decoder.learned_cell_length(), c.cell);
        EXPECT_EQ(classes[2], c.cell < 15 ? E::Short : E::Long) << "learning " << c.cell;
        EXPECT_EQ(classes[3], c.expected) << c.interval << " against " << c.cell;
    }
}

struct RelearnCase {
    const char* name;
    std::uint64_t cell;
    std::vector<std::uint64_t> intervals;
    std::vector<EdgeClass> expected;
    std::uint64_t cell_after;
};

TEST(BitDecoder, RelearnsAfterFourGlitchesInARow) {
    const RelearnCase cases[] = {
        {"four of 32 against 10 relearn 32",
         10,
         {32, 32, 32, 32, 32, 16},
         {E::Glitch, E::Glitch, E::Glitch, E::Glitch, E::Long, E::Short},
         32},
        {"a Short between glitches starts the count again",
         10,
         {32, 32, 32, 10, 32, 32, 32, 32},
         {E::Glitch, E::Glitch, E::Glitch, E::Short, E::Glitch, E::Glitch, E::Glitch, E::Glitch},
         32},
        {"a Short between glitches: three after it are not enough",
         10,
         {32, 32, 32, 10, 32, 32, 32},
         {E::Glitch, E::Glitch, E::Glitch, E::Short, E::Glitch, E::Glitch, E::Glitch},
         10},
        {"above 3.5 times the length never relearns",
         10,
         {36, 36, 36, 36, 36, 36, 36, 36},
         {E::Glitch, E::Glitch, E::Glitch, E::Glitch, E::Glitch, E::Glitch, E::Glitch, E::Glitch},
         10},
        {"exactly 3.5 relearns", 10, {35, 35, 35, 35}, {E::Glitch, E::Glitch, E::Glitch, E::Glitch}, 35},
        {"intervals of 5 are never learned",
         20,
         {5, 5, 5, 5, 5, 5},
         {E::Glitch, E::Glitch, E::Glitch, E::Glitch, E::Glitch, E::Glitch},
         20},
        {"intervals of 6 are",
         20,
         {6, 6, 6, 6, 6},
         {E::Glitch, E::Glitch, E::Glitch, E::Glitch, E::Short},
         6},
        {"good intervals never move the length",
         20,
         {22, 22, 22, 18, 18, 18, 11, 9},
         {E::Long, E::Long, E::Long, E::Long, E::Long, E::Long, E::Short, E::Short},
         20},
    };
    for (const RelearnCase& c : cases) {
        BitDecoder decoder;
        SquareWave wave(decoder);
        (void)wave.segments({c.cell, c.cell});
        std::vector<EdgeClass> classes;
        for (std::uint64_t interval : c.intervals)
            classes.push_back(wave.segment(interval));
        classes.push_back(wave.segment(1));
        classes.erase(classes.begin());  // the class that learned the length
        EXPECT_EQ(classes, c.expected) << c.name;
        EXPECT_EQ(decoder.learned_cell_length(), c.cell_after) << c.name;
    }
}

TEST(BitDecoder, LengthLimitsFollowTheSampleRate) {
    struct Case {
        double sample_rate;
        std::uint64_t cell;
        std::uint64_t interval;
        EdgeClass learned_as;
        EdgeClass expected;
    };
    const Case cases[] = {
        // 96 kHz, 30 fps: half cells of 20, whole cells of 40.
        {96000.0, 20, 40, E::Short, E::Long},
        {96000.0, 20, 21, E::Short, E::Short},
        {96000.0, 29, 29, E::Short, E::Short},
        {96000.0, 30, 15, E::Long, E::Short},
        {48000.0, 20, 10, E::Long, E::Short},  // unchanged at 48 kHz
        {48000.0, 14, 28, E::Short, E::Long},
        {48000.0, 10, 12, E::Short, E::Short},
        {48000.0, 10, 15, E::Short, E::Long},
        // 22.05 kHz, 24 fps: half cells of 5 or 6 samples, whole cells of 11 or 12.
        {22050.0, 9, 5, E::Long, E::Short},
        {22050.0, 5, 6, E::Short, E::Short},
        {22050.0, 6, 5, E::Short, E::Short},
        {22050.0, 5, 11, E::Short, E::Long},
        {22050.0, 11, 12, E::Long, E::Long},
        {22050.0, 3, 3, E::Short, E::Short},  // 2.76 is the shortest length learned here
        // 192 kHz, 24 fps: half cells of 50.
        {192000.0, 50, 50, E::Short, E::Short},
        {192000.0, 50, 100, E::Short, E::Long},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sample_rate << " Hz, " << c.interval << " against " << c.cell);
        BitDecoder decoder(c.sample_rate);
        SquareWave wave(decoder);
        const auto classes = wave.segments({c.cell, c.cell, c.interval, 1});
        ASSERT_EQ(decoder.learned_cell_length(), c.cell);
        EXPECT_EQ(classes[2], c.learned_as);
        EXPECT_EQ(classes[3], c.expected);
    }
    BitDecoder at_22k(22050.0);
    SquareWave short_wave(at_22k);
    short_wave.segments({10, 2, 2});
    EXPECT_FALSE(at_22k.learned_cell_length()) << "2 samples are too short to learn at 22.05 kHz";
}

TEST(BitDecoder, SilenceKeepsTheLengthAndRestartsTheCount) {
    BitDecoder decoder;
    SquareWave wave(decoder);
    (void)wave.segments({20, 20, 20, 10, 10, 20});
    ASSERT_EQ(decoder.learned_cell_length(), 20u);

    // The last level held: once it fills the window, that is silence and the
    // level is forgotten.
    wave.quiet(-1.0f, 400);
    // Crossing, starting edge, then intervals measured against the kept 20.
    // Had it been forgotten, 30 would be learned and 10 read as a glitch.
    EXPECT_EQ(wave.segments({12, 30, 10, 20, 1}),
              (std::vector<EdgeClass>{E::NoEdge, E::NoEdge, E::Long, E::Short, E::Long}));
    EXPECT_EQ(decoder.learned_cell_length(), 20u);
}

TEST(BitDecoder, HysteresisComparisonsAreStrict) {
    // With a +-1 window the threshold is 0 and the hysteresis 0.25.
    struct Case {
        float dip;
        bool edge;
    };
    for (const Case c : {Case{-0.2f, false}, Case{-0.25f, false}, Case{-0.2500001f, true}}) {
        BitDecoder decoder;
        SquareWave wave(decoder);
        (void)wave.segments({20, 20});
        ASSERT_EQ(decoder.process_sample(1.0f), E::Long);  // rising edge, 20 learned
        for (int i = 0; i < 9; ++i)
            ASSERT_EQ(decoder.process_sample(1.0f), E::NoEdge);
        const EdgeClass at_dip = decoder.process_sample(c.dip);
        // 10 samples after the rising edge: Short when the dip counts as an edge.
        EXPECT_EQ(at_dip, c.edge ? E::Short : E::NoEdge) << c.dip;
    }
}

// Samples no capture path should deliver are read as the clamped value they
// stand for, NaN as 0.0: the decoder then behaves exactly as with that value,
// and the following 255 samples still decode.
TEST(BitDecoder, NonFiniteAndOutOfRangeSamplesDoNotPoisonTheWindow) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        float given;
        float read_as;
    };
    const Case cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
        {-std::numeric_limits<float>::quiet_NaN(), 0.0f},
        {kInf, 1.0f},
        {-kInf, -1.0f},
        {7.5f, 1.0f},
        {-1e30f, -1.0f},
        {std::numeric_limits<float>::max(), 1.0f},
    };
    // A biphase-like wave of whole and half cells, levels +-0.8.
    std::vector<float> signal;
    float level = 0.8f;
    for (int cell = 0; cell < 120; ++cell) {
        for (int half : (cell % 3 == 0) ? std::vector<int>{10, 10} : std::vector<int>{20}) {
            for (int i = 0; i < half; ++i)
                signal.push_back(level);
            level = -level;
        }
    }
    const std::size_t injected_at[] = {0, 1, 400, 401, 402, 1000, 1010, 1500};

    for (const Case& c : cases) {
        BitDecoder subject;
        BitDecoder reference;
        std::vector<EdgeClass> got, want;
        for (std::size_t i = 0; i < signal.size(); ++i) {
            bool injected = false;
            for (std::size_t at : injected_at)
                injected = injected || at == i;
            got.push_back(subject.process_sample(injected ? c.given : signal[i]));
            want.push_back(reference.process_sample(injected ? c.read_as : signal[i]));
        }
        ASSERT_EQ(got, want) << c.given;
        // Bits go on decoding right after an injection.
        int measured = 0;
        for (std::size_t i = 1011; i < 1011 + 255; ++i)
            measured += got[i] == E::Long || got[i] == E::Short;
        EXPECT_GT(measured, 10) << c.given;
        EXPECT_EQ(subject.learned_cell_length(), reference.learned_cell_length());
    }
}

}  // namespace
}  // namespace brenovalt_ltc
