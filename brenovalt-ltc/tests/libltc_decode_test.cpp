// LTC audio rendered by libltc decodes through BitDecoder, the capture path's
// bit assembly and decode_ltc_frame to the frames libltc encoded.

#include <gtest/gtest.h>
#include <ltc.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "brenovalt_ltc/decoder.hpp"
#include "libltc_audio.hpp"
#include "ltc_bit_assembler.hpp"
#include "timecode_print.hpp"
#include "word_hex.hpp"

namespace brenovalt_ltc {
namespace {

struct Received {
    LtcWord word;
    // Empty when the digits were out of range, even though the sync word was found.
    std::optional<LtcTimecode> timecode;
};

// Feeds the samples one at a time through a fresh decoder and assembler, so nothing learned in one
// call carries over to the next. A word is kept even if its timecode is refused, which leaves the
// failure visible to the caller.
std::vector<Received> decode_audio(const std::vector<float>& samples, double sample_rate) {
    BitDecoder decoder(sample_rate);
    ltc_test::BitAssembler assembler;
    std::vector<Received> received;
    for (float sample : samples) {
        if (auto word = assembler.push(decoder.process_sample(sample))) {
            received.push_back({*word, decoder::decode_ltc_frame(*word)});
        }
    }
    return received;
}

// Gives the rate the decoder can tell from the word, not the one rendered. At 30 fps, frame 23 is
// Fps30, frame 24 is Fps25 and frame 25 is Fps30 again.
LtcTimecode expected_timecode(const SMPTETimecode& t, bool drop_frame) {
    const LtcFrameRate rate = t.frame == 24 ? LtcFrameRate::Fps25
                              : drop_frame  ? LtcFrameRate::Fps2997Drop
                                            : LtcFrameRate::Fps30;
    return {rate, t.hours, t.mins, t.secs, t.frame};
}

TEST(LibltcAudio, DecodesEveryFrameInSequence) {
    constexpr double kSeconds = 3.0;
    for (double sample_rate : {44100.0, 48000.0, 96000.0}) {
        for (double fps : {24.0, 25.0, 30000.0 / 1001.0, 30.0}) {
            for (double volume : {0.0, -18.0, -30.0}) {
                for (double rise_time : {0.0, 40.0}) {
                    SCOPED_TRACE(testing::Message() << sample_rate << " Hz, " << fps << " fps, " << volume
                                                    << " dBFS, rise " << rise_time << " us");
                    ltc_test::LibltcSignal signal;
                    signal.sample_rate = sample_rate;
                    signal.fps = fps;
                    signal.volume_dbfs = volume;
                    signal.rise_time_us = rise_time;
                    // Three seconds give 72, 75, 90 and 90 frames; 29.97 comes to 89.91 and is
                    // rounded.
                    signal.frame_count = static_cast<int>(std::lround(kSeconds * fps));
                    // Crosses into a minute that drops frames 0 and 1 at 29.97.
                    signal.start.hours = 23;
                    // The minute changes after two of the three seconds; at 29.97, 23:58:59:29 is
                    // followed by 23:59:00:02.
                    signal.start.mins = 58;
                    signal.start.secs = 58;
                    signal.start.frame = 0;
                    const ltc_test::LibltcAudio audio = ltc_test::render_with_libltc(signal);
                    ASSERT_EQ(audio.frames.size(), static_cast<std::size_t>(signal.frame_count));

                    const std::vector<Received> received = decode_audio(audio.samples, sample_rate);
                    ASSERT_FALSE(received.empty());
                    // Find where the first received word sits among those sent.
                    std::size_t first = 0;
                    while (first < audio.frames.size() && audio.frames[first].word != received.front().word) {
                        ++first;
                    }
                    // Up to two frames may be lost while the decoder learns the cell length. A
                    // first word that was never sent leaves first at the frame count, which fails
                    // here as well.
                    ASSERT_LE(first, 2u) << ltc_test::to_hex_groups(received.front().word);
                    // The last frame's final half bit needs the next frame's edge.
                    ASSERT_GE(first + received.size(), audio.frames.size() - 1);
                    // Also keeps audio.frames[first + k] within range in the loop below.
                    ASSERT_LE(first + received.size(), audio.frames.size());

                    // Of the four rates only 30000/1001 is not whole, and non_drop is left false,
                    // so libltc counts it as drop-frame.
                    const bool drop_frame = fps != std::floor(fps);
                    // Each received word must match the next one sent, so a lost, repeated or
                    // extra word breaks the pairing from there on.
                    for (std::size_t k = 0; k < received.size(); ++k) {
                        const ltc_test::LibltcFrame& sent = audio.frames[first + k];
                        ASSERT_EQ(ltc_test::to_hex_groups(received[k].word),
                                  ltc_test::to_hex_groups(sent.word))
                            << "frame " << first + k;
                        ASSERT_EQ(received[k].timecode, expected_timecode(sent.timecode, drop_frame))
                            << "frame " << first + k;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace brenovalt_ltc
