/*
 * Checks the half-cell flags of encode_biphase_mark in two ways: flag by flag against the bits of
 * the word, and end to end, by rendering them as audio that libltc must decode to the same words.
 * The renderer keeps its level and its fractional position from one word to the next, so
 * consecutive frames form one unbroken wave. Fixed seeds make the generated words repeatable.
 */
#include "brenovalt_ltc/biphase.hpp"

#include <gtest/gtest.h>
#include <ltc.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "brenovalt_ltc/frame_builder.hpp"
#include "libltc_audio.hpp"
#include "word_hex.hpp"

namespace brenovalt_ltc {
namespace {

using biphase::encode_biphase_mark;
using ltc_test::to_hex_groups;

// Fills bits 0 to 79 only: a whole draw for the low 64 bits and 16 bits of another above them.
LtcWord random_word(std::mt19937_64& rng) {
    return (static_cast<LtcWord>(rng() & 0xFFFFu) << 64) | rng();
}

TEST(EncodeBiphaseMark, OneTrueFlagThenTheBitPerCell) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200; ++i) {
        const LtcWord word = random_word(rng);
        const HalfCellFlags flags = encode_biphase_mark(word, 80);
        ASSERT_EQ(flags.size(), 160u);
        for (std::size_t j = 0; j < 80; ++j) {
            ASSERT_TRUE(flags[2 * j]) << j;
            ASSERT_EQ(flags[2 * j + 1], ((word >> j) & 1u) != 0)
                << "bit " << j << " of " << to_hex_groups(word);
        }
    }
}

TEST(EncodeBiphaseMark, HoldsTwoFlagsPerBitWithPositionsModulo128) {
    // Bits 80 to 127 are read like any other; bit 128 is bit 0 again.
    const LtcWord word = (static_cast<LtcWord>(0xA5) << 120) | 0x3;
    // The sizes straddle the wrap at 128: 129 ends on bit 0 again, and 300 runs through the word
    // twice, then through bits 0 to 43.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{80}, std::size_t{128}, std::size_t{129},
                          std::size_t{300}, std::size_t{100000}}) {
        SCOPED_TRACE(n);
        const HalfCellFlags flags = encode_biphase_mark(word, n);
        ASSERT_EQ(flags.size(), 2 * n);
        std::size_t i = 0;
        for (bool flag : flags) {
            // Two flags per bit: flag 257 belongs to position 128, which is bit 0 again.
            const std::size_t j = (i / 2) % 128;
            ASSERT_EQ(flag, i % 2 == 0 || ((word >> j) & 1u) != 0) << "flag " << i;
            ASSERT_EQ(flags[i], flag) << "flag " << i;
            ++i;
        }
        EXPECT_EQ(i, 2 * n);
    }
    // An iterator stays usable after the sequence it came from is gone.
    const HalfCellFlags::Iterator second = ++encode_biphase_mark(word, 1).begin();
    // Bit 0 of the word is 1, so the second flag of its cell is true.
    EXPECT_TRUE(*second);
    // The count can always be held.
    EXPECT_EQ(encode_biphase_mark(word, SIZE_MAX).size(), 2 * HalfCellFlags::kMaxBits);
}

// Renders half-cell flags as audio: the level toggles at every true flag and
// each flag lasts half a bit cell, with fractional cell lengths spread over
// whole samples.
class FlagRenderer {
public:
    // A frame has 160 half cells: 48000 Hz at 25 fps gives 12 samples each, 44100 Hz at 30 fps
    // gives 9.1875.
    FlagRenderer(double sample_rate, double fps) : half_cell_(sample_rate / fps / 160.0) {}

    void render(const HalfCellFlags& flags, std::vector<float>& out) {
        for (bool flag : flags) {
            // Toggling before the samples are written puts the edge at the start of the half cell;
            // a false flag just extends the current level.
            if (flag) level_ = -level_;
            position_ += half_cell_;
            // Only the target is rounded, never the running position, so rounding errors do not
            // add up: at 9.1875 samples per half cell the targets are 9, 18 and 28, giving runs of
            // 9, 9 and 10.
            const auto until = static_cast<std::int64_t>(std::llround(position_));
            for (; written_ < until; ++written_)
                out.push_back(level_);
        }
    }

private:
    double half_cell_;
    double position_ = 0.0;
    std::int64_t written_ = 0;
    float level_ = 0.5f;
};

TEST(EncodeBiphaseMark, LibltcDecodesRenderedFlagsToTheExactWord) {
    std::mt19937_64 rng(2024);
    for (double sample_rate : {44100.0, 48000.0, 96000.0}) {
        for (double fps : {24.0, 25.0, 30000.0 / 1001.0, 30.0}) {
            SCOPED_TRACE(testing::Message() << sample_rate << " Hz, " << fps << " fps");
            constexpr int kFrames = 40;
            std::vector<LtcWord> sent;
            std::vector<float> audio;
            FlagRenderer renderer(sample_rate, fps);
            for (int i = 0; i < kFrames; ++i) {
                // The rate here has no effect, since build_ltc_frame does not read it. Frame
                // numbers up to 29 are used even at 24 fps, because the test compares words, not
                // timecodes.
                const LtcTimecode timecode{LtcFrameRate::Fps30, static_cast<std::uint8_t>(rng() % 24),
                                           static_cast<std::uint8_t>(rng() % 60),
                                           static_cast<std::uint8_t>(rng() % 60),
                                           static_cast<std::uint8_t>(rng() % 30)};
                const LtcWord word = frame_builder::build_ltc_frame(
                    timecode, static_cast<std::uint32_t>(rng()), (rng() & 1) != 0, (rng() & 1) != 0);
                sent.push_back(word);
                renderer.render(encode_biphase_mark(word, 80), audio);
            }

            // libltc takes the samples per video frame as a whole number, so 44100 Hz at
            // 30000/1001 fps is passed as 1471. The queue has room for twice the frames sent, as
            // they are all written before the first is read.
            ltc_test::DecoderPtr decoder(
                ltc_decoder_create(static_cast<int>(sample_rate / fps), 2 * kFrames));
            ASSERT_TRUE(decoder);
            ltc_decoder_write_float(decoder.get(), audio.data(), audio.size(), 0);
            std::vector<LtcWord> received;
            LTCFrameExt frame;
            while (ltc_decoder_read(decoder.get(), &frame) != 0) {
                EXPECT_EQ(frame.reverse, 0);
                received.push_back(ltc_test::word_from_libltc(frame.ltc));
            }

            // Every word arrives in order and exact, from the first or the
            // second on; the last one's final half bit would need the edge
            // that starts a following frame.
            ASSERT_FALSE(received.empty());
            // Finds which sent word the first received one matches; if none does, first ends at 40
            // and the next check fails.
            std::size_t first = 0;
            while (first < sent.size() && sent[first] != received.front())
                ++first;
            ASSERT_LE(first, 1u) << to_hex_groups(received.front());
            // Allows for one word missing at the end: with first at 1, 38 received words are
            // enough, as 1 + 38 = 39.
            ASSERT_GE(first + received.size(), sent.size() - 1);
            // This upper bound also keeps sent[first + k] within the vector in the loop below.
            ASSERT_LE(first + received.size(), sent.size());
            for (std::size_t k = 0; k < received.size(); ++k) {
                EXPECT_EQ(to_hex_groups(received[k]), to_hex_groups(sent[first + k]))
                    << "frame " << first + k;
            }
        }
    }
}

}  // namespace
}  // namespace brenovalt_ltc
