// Clean LTC at every common sample rate and frame rate decodes whatever the
// sample at which capture starts: the decoder's length limits follow the rate.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "brenovalt_ltc/bit_decoder.hpp"
#include "libltc_audio.hpp"
#include "ltc_bit_assembler.hpp"
#include "word_hex.hpp"

namespace brenovalt_ltc {
namespace {

struct RateCase {
    double fps;
    // Tells the two 29.97 entries apart, as their fps is the same; name does so in failure
    // messages.
    bool non_drop;
    const char* name;
};

constexpr RateCase kRates[] = {
    {24.0, false, "24"},
    {25.0, false, "25"},
    {30000.0 / 1001.0, false, "29.97DF"},
    {30000.0 / 1001.0, true, "29.97NDF"},
    {30.0, false, "30"},
};

constexpr double kSampleRates[] = {22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0};
constexpr int kFrames = 10;
// Shares no factor with the 80 bits of a frame, so the starts fall at varied points within a bit.
// At 48 kHz and 30 fps, with 1600 samples a frame and 20 a bit, offset 1 is sample 69, which is 9
// samples into the fourth bit.
constexpr int kOffsetsPerFrame = 23;

// Takes a pointer and a count so that capture can begin mid-buffer without a copy. The decoder is
// new on each call and has to learn the cell length again from that start.
std::vector<LtcWord> words_from(const float* samples, std::size_t count, double sample_rate) {
    BitDecoder decoder(sample_rate);
    ltc_test::BitAssembler assembler;
    std::vector<LtcWord> words;
    for (std::size_t i = 0; i < count; ++i) {
        if (auto word = assembler.push(decoder.process_sample(samples[i]))) words.push_back(*word);
    }
    return words;
}

TEST(SampleRates, CleanLtcDecodesEveryFrameAfterTheFirstTwoFromAnyStartingSample) {
    for (double sample_rate : kSampleRates) {
        for (const RateCase& rate : kRates) {
            ltc_test::LibltcSignal signal;
            signal.sample_rate = sample_rate;
            signal.fps = rate.fps;
            signal.non_drop = rate.non_drop;
            signal.frame_count = kFrames;
            signal.start.hours = 10;
            // Ten frames from here cross into 10:10:00 at 24 and 25 fps; at 29.97 and 30 they end
            // on frame 29.
            signal.start.mins = 9;
            signal.start.secs = 59;
            signal.start.frame = 20;
            const ltc_test::LibltcAudio audio = ltc_test::render_with_libltc(signal);
            ASSERT_EQ(audio.frames.size(), static_cast<std::size_t>(kFrames));
            const double frame_samples = sample_rate / rate.fps;

            for (int k = 0; k < kOffsetsPerFrame; ++k) {
                const auto offset = static_cast<std::size_t>(frame_samples * k / kOffsetsPerFrame);
                SCOPED_TRACE(testing::Message()
                             << sample_rate << " Hz, " << rate.name << ", capture from sample " << offset);
                const std::vector<LtcWord> words =
                    words_from(audio.samples.data() + offset, audio.samples.size() - offset, sample_rate);
                // Capture starts inside frame 0 (or at its start); frames 1 and 2
                // may go to learning the cell length; the last frame's final
                // half bit needs an edge that never comes.
                std::size_t next = 0;
                // The search goes on from the last match, so words must turn up in the order sent.
                for (const LtcWord word : words) {
                    while (next < audio.frames.size() && audio.frames[next].word != word)
                        ++next;
                    ASSERT_LT(next, audio.frames.size())
                        << "a word never sent: " << ltc_test::to_hex_groups(word);
                }
                ASSERT_FALSE(words.empty());
                std::size_t first = 0;
                // Needs no bound: the loop above has already found this word among the frames.
                while (audio.frames[first].word != words.front())
                    ++first;
                EXPECT_LE(first, 3u);
                // With first at 1, frames 1 to 8 must all arrive: 10 - 1 - 1 = 8 words.
                EXPECT_EQ(words.size(), audio.frames.size() - 1 - first) << "frames lost after the first";
            }
        }
    }
}

TEST(SampleRates, AnUnusableRateCountsAs48k) {
    // The default signal is rendered at 48 kHz, the rate these cases must fall back to.
    const ltc_test::LibltcAudio audio = ltc_test::render_with_libltc({});
    // NaN is false in every ordered comparison, so a plain test for rate <= 0 would miss it, and
    // infinity would get past that test too.
    for (double bad : {0.0, -48000.0, std::nan(""), HUGE_VAL}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(words_from(audio.samples.data(), audio.samples.size(), bad),
                  words_from(audio.samples.data(), audio.samples.size(), 48000.0));
    }
}

}  // namespace
}  // namespace brenovalt_ltc
