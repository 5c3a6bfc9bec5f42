// The LTC synthesiser against the output engine, with libltc's decoder as
// the independent judge of what it renders.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_test_support.hpp"
#include "bv_gateway_runtime/audio/ltc_env.hpp"
#include "bv_gateway_runtime/audio/ltc_synth.hpp"
#include "bv_gateway_runtime/audio/samples.hpp"
#include "common_test_support/log_capture.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"

namespace bv_gateway_runtime::audio {
namespace {

using brenovalt_mtc::FrameRate;
using brenovalt_mtc::Timecode;

// Both 29.97 rates run at the same real speed and differ in how they number frames, so the test
// that loops over these compares running frame counts instead of timecode digits.
constexpr FrameRate kRates[] = {FrameRate::Fps24, FrameRate::Fps25, FrameRate::Fps2997Df,
                                FrameRate::Fps2997Ndf, FrameRate::Fps30};

// A synthesiser on a stream whose callbacks come exactly one buffer apart,
// each playing one buffer after it runs.
template <class T>
struct Harness {
    // Without a given engine the harness builds one rolling at `rate` from position_ms; with one,
    // neither of them reaches the engine. max_trim bounds how many samples a frame may gain or
    // lose to follow the timeline, and the two-sample margins in the tests match its default.
    Harness(FrameRate rate, double sample_rate, std::int64_t position_ms = 5000, std::uint16_t channels = 1,
            bool differential = false, std::int64_t max_trim = 2, SharedEngine given_engine = nullptr)
        : engine(given_engine ? given_engine : audio_test::rolling_ltc_engine(rate, position_ms)),
          sample_rate(sample_rate),
          channels(channels) {
        LtcSynthOptions options;
        options.channels = channels;
        options.sample_rate = sample_rate;
        options.max_trim = max_trim;
        options.differential = differential;
        options.leg = "Speakers";
        synth = std::make_unique<LtcSynth<T>>(options, engine, clock, context);
        clock->set(now_ms);
    }

    // Renders `frames` sample frames in buffers of `buffer` frames; returns
    // every sample. With one-frame buffers it also notes where each LTC frame
    // starts and how long it is.
    std::vector<T> render(std::size_t frames, std::size_t buffer = 256) {
        // Rendering goes in whole buffers, so the result can run past the request: 48000 frames in
        // buffers of 256 take 188 calls and return 48128 frames.
        std::vector<T> out;
        std::vector<T> chunk;
        for (std::size_t done = 0; done < frames; done += buffer) {
            chunk.assign(buffer * channels, T{});
            const double buffer_s = static_cast<double>(buffer) / sample_rate;
            // Comparing the anchor around a one-frame fill pins the edge to an exact sample; in a
            // longer buffer it could lie anywhere inside.
            const std::optional<std::int64_t> before = synth->anchor();
            // The second time is when the buffer is heard. At 48 kHz a 256-frame buffer sounds
            // 5.33 ms after its callback, so the synthesiser has to render that far ahead of the
            // reference clock.
            synth->fill(std::span<T>(chunk), StreamTiming{callback_s, callback_s + buffer_s});
            // A frame starts where the anchor moves and the sample is not silence.
            if (buffer == 1 && synth->anchor() != before && chunk[0] != T{}) {
                frame_starts.push_back(samples_done + done);
                frame_lengths.push_back(synth->frame().size());
            }
            out.insert(out.end(), chunk.begin(), chunk.end());
            // Stream time and reference time advance by the same amount, so beyond rounding no
            // drift builds up between them, and a jump comes from a test changing now_ms itself.
            callback_s += buffer_s;
            now_ms += buffer_s * 1000.0;
            clock->set(now_ms);
        }
        samples_done += frames;
        return out;
    }

    std::vector<float> first_channel(const std::vector<T>& samples) const {
        std::vector<float> mono;
        // Samples are interleaved, so a step of `channels` stays on channel 0; the decoder takes
        // one channel of float levels.
        for (std::size_t i = 0; i < samples.size(); i += channels)
            mono.push_back(SampleTraits<T>::to_level(samples[i]));
        return mono;
    }

    std::vector<std::string> logged_warnings() {
        // The capture must be in place before the drain, because the drain is what passes the
        // queued messages on to the logger. Each call therefore returns only the warnings queued
        // since the previous one.
        test_support::LogCapture capture(spdlog::level::warn);
        context->log.drain();
        std::vector<std::string> lines;
        for (const auto& line : capture.lines())
            lines.push_back(line.text);
        return lines;
    }

    // Clock and context are shared with the synthesiser, so a test can move its time or read its
    // log from outside.
    std::shared_ptr<audio_test::SetClock> clock = std::make_shared<audio_test::SetClock>();
    std::shared_ptr<RealtimeContext> context = std::make_shared<RealtimeContext>();
    SharedEngine engine;
    double sample_rate;
    std::uint16_t channels;
    std::unique_ptr<LtcSynth<T>> synth;
    // Reference time at the first callback. The tests' arithmetic relies on the timeline standing
    // at position_ms at this moment.
    double now_ms = 1000.0;
    // Stream time has an origin of its own, unrelated to now_ms; the expected values in the tests
    // use only the one-buffer gap between callback and playback.
    double callback_s = 10.0;
    std::size_t samples_done = 0;
    std::vector<std::size_t> frame_starts;
    std::vector<std::size_t> frame_lengths;
};

// Turns timecode digits into a count that rises by one per frame. In drop-frame, 00:00:59:29 is
// followed by 00:01:00:02, which as counts are 1799 and 1800, so contiguity can be checked by
// adding one at every rate.
std::uint64_t frame_number(FrameRate rate, const SMPTETimecode& t) {
    return Timecode{rate, t.hours, t.mins, t.secs, t.frame}.frame_count();
}

TEST(LtcSynth, LibltcDecodesContiguousTimecodeAtEveryRate) {
    for (const double sample_rate : {48000.0, 44100.0}) {
        for (const FrameRate rate : kRates) {
            SCOPED_TRACE(testing::Message() << sample_rate << " Hz, " << rate);
            Harness<float> h(rate, sample_rate);
            const auto samples = h.render(static_cast<std::size_t>(sample_rate * 4), 1);
            const auto frames = audio_test::libltc_decode(h.first_channel(samples), sample_rate,
                                                          brenovalt_mtc::real_fps(rate));
            // Four seconds hold 100 frames at 25 fps, of which at least 97 must decode. The
            // allowance covers the wait for the first boundary and the frame cut off by the end of
            // the render.
            ASSERT_GE(frames.size(), static_cast<std::size_t>(brenovalt_mtc::real_fps(rate) * 4) - 3);
            for (std::size_t k = 0; k < frames.size(); ++k) {
                EXPECT_FALSE(frames[k].reverse);
                if (k > 0) {
                    ASSERT_EQ(frame_number(rate, frames[k].timecode),
                              frame_number(rate, frames[k - 1].timecode) + 1)
                        << "after frame " << k - 1;
                }
            }
            // Frame edges against the timeline (position 5000 at the first
            // sample, heard one sample after its callback).
            const double frame_ms = brenovalt_mtc::frame_duration_ms(rate);
            const double lead_ms = 1.0 / sample_rate * 1000.0;
            // Index of the first boundary after the first audible sample. At 25 fps and 48 kHz,
            // 5000.02 / 40 gives 125, plus one is 126, so the first edge belongs at 5040 ms. The
            // lead puts the start just past boundary 125, which is why that frame is not rendered.
            const double first_index = std::floor((5000.0 + lead_ms) / frame_ms) + 1.0;
            double worst_edge = 0.0;
            for (std::size_t n = 0; n < h.frame_starts.size(); ++n) {
                // Converts boundary n back to a sample index. In the same example, 5040 - 5000 ms
                // is 1920 samples, less one sample of lead, giving 1919.
                const double ideal = ((first_index + static_cast<double>(n)) * frame_ms - 5000.0 - lead_ms) /
                                     1000.0 * sample_rate;
                worst_edge = std::max(worst_edge, std::abs(static_cast<double>(h.frame_starts[n]) - ideal));
            }
            EXPECT_LE(worst_edge, 1.0);
            EXPECT_TRUE(h.logged_warnings().empty());

            const double nominal = sample_rate / brenovalt_mtc::real_fps(rate);
            const auto [shortest, longest] =
                std::minmax_element(h.frame_lengths.begin(), h.frame_lengths.end());
            ASSERT_FALSE(h.frame_lengths.empty());
            // At 44.1 kHz and 29.97 fps the nominal length is 1471.47 samples, so 1469 to 1474 is
            // accepted: the whole lengths on either side, widened by the trim of two.
            EXPECT_GE(static_cast<double>(*shortest), std::floor(nominal) - 2);
            EXPECT_LE(static_cast<double>(*longest), std::ceil(nominal) + 2);
        }
    }
}

TEST(LtcSynth, FrameLengthsAverageTheFrameDuration) {
    Harness<float> at_48k(FrameRate::Fps30, 48000.0);
    at_48k.render(48000 * 3, 1);
    // 48000 / 30 is a whole number, so no frame may need a trim here.
    for (const std::size_t length : at_48k.frame_lengths)
        EXPECT_EQ(length, 1600u);

    Harness<float> at_44k(FrameRate::Fps2997Ndf, 44100.0);
    at_44k.render(44100 * 10, 1);
    std::size_t total = 0;
    for (const std::size_t length : at_44k.frame_lengths) {
        // 1471.47 samples per frame cannot be rendered exactly, so the lengths must alternate
        // between the two neighbours, with the remainder carried along. Always rounding down would
        // pass this check but miss the average below by 0.47.
        EXPECT_TRUE(length == 1471 || length == 1472) << length;
        total += length;
    }
    const double average = static_cast<double>(total) / static_cast<double>(at_44k.frame_lengths.size());
    EXPECT_NEAR(average, 44100.0 * 1001.0 / 30000.0, 0.05);
}

TEST(LtcSynth, SixteenBitSquareLevelsAndDifferentialDrive) {
    // With no rise time the wave has vertical edges, so every sounding sample sits at full level
    // and can be compared exactly.
    test_support::ScopedEnv rise(ltc_env::kRiseUs, "0");
    // A NaN level is not accepted: the default -3 dB applies.
    for (const char* volume : {"-3", "NaN"}) {
        SCOPED_TRACE(volume);
        test_support::ScopedEnv level(ltc_env::kVolumeDb, volume);
        Harness<std::int16_t> h(FrameRate::Fps30, 48000.0, 5000, 2, true);
        const auto samples = h.render(48000);
        std::size_t high = 0;
        std::size_t low = 0;
        for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
            const std::int16_t s = samples[i];
            // -3 dB is a factor of 0.7079, and 32767 times that is 23197. Zero occurs too, in the
            // silence before the first frame boundary.
            ASSERT_TRUE(s == 23197 || s == -23197 || s == 0) << s << " at " << i;
            // Differential drive puts the inverted signal on the second channel of each pair.
            EXPECT_EQ(samples[i + 1], -s);
            high += s > 0;
            low += s < 0;
        }
        // Bounds both polarities from below, so that an output stuck on one side or left silent
        // cannot pass the level check.
        EXPECT_GT(high, 10000u);
        EXPECT_GT(low, 10000u);
    }
}

TEST(LtcSynth, FirstFrameWaitsForTheNextBoundaryWithoutWarning) {
    // Position 5010 at 30 fps: the next boundary is 5033.3 ms, 23.3 ms later.
    Harness<float> h(FrameRate::Fps30, 48000.0, 5010);
    const auto samples = h.render(4800);
    const double lead_samples = 256.0;
    const auto first_sound = static_cast<std::size_t>(
        std::find_if(samples.begin(), samples.end(), [](float s) { return s != 0.0f; }) - samples.begin());
    // 23.33 ms are 1120 samples; the boundary must be heard on time, so it is written 256 samples
    // earlier, at index 864.
    const double expected = (5000.0 + 1000.0 / 30.0 - 5010.0) / 1000.0 * 48000.0 - lead_samples;
    EXPECT_NEAR(static_cast<double>(first_sound), expected, 1.0);
    EXPECT_TRUE(h.logged_warnings().empty());
}

TEST(LtcSynth, JumpRealignsWithWarningAndSilence) {
    Harness<float> h(FrameRate::Fps30, 48000.0);
    h.render(48000);
    // Also empties the log queue, so the warnings read after the jump belong to the jump alone.
    ASSERT_TRUE(h.logged_warnings().empty());
    // Only the reference clock leaps; the stream times carry on evenly. The extra 5 ms make the
    // jump 10.15 frames, which lands off a boundary and leaves a gap to fill with silence.
    h.now_ms += 10.0 * 1000.0 / 30.0 + 5.0;  // a seek ten frames on
    h.clock->set(h.now_ms);
    const auto samples = h.render(48000);
    const auto warnings = h.logged_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    // The error is counted in frames and is negative when the synthesiser lags the timeline.
    EXPECT_TRUE(warnings[0].starts_with("LTC realign: phase err -10.")) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(" ms silence")) << warnings[0];
    const auto frames = audio_test::libltc_decode(h.first_channel(samples), 48000.0, 30.0);
    ASSERT_GT(frames.size(), 20u);
    for (std::size_t k = 1; k < frames.size(); ++k) {
        EXPECT_EQ(frame_number(FrameRate::Fps30, frames[k].timecode),
                  frame_number(FrameRate::Fps30, frames[k - 1].timecode) + 1);
    }
}

TEST(LtcSynth, ANegativeTrimKeepsOneSampleOfTheFrame) {
    // With an unbounded trim, a timeline 1.4 frames ahead of the count asks
    // for a frame shorter than nothing.
    Harness<float> h(FrameRate::Fps30, 48000.0, 5000, 1, false, 1000000);
    h.render(48000);
    // Catching up 1.4 frames means taking 2240 samples off a frame of 1600, which would leave
    // -640; the length is held at one sample instead.
    h.now_ms += 1.4 * 1000.0 / 30.0;
    h.clock->set(h.now_ms);
    h.frame_lengths.clear();
    h.render(48000, 1);
    ASSERT_FALSE(h.frame_lengths.empty());
    EXPECT_EQ(*std::min_element(h.frame_lengths.begin(), h.frame_lengths.end()), 1u);
}

TEST(LtcSynth, LoopWrapContinuesWithoutSilenceOrWarning) {
    // A one-second loop at 30 fps: 30 frames, then back to frame 0.
    Harness<float> h(FrameRate::Fps30, 48000.0, 0, 1, false, 2,
                     audio_test::looping_ltc_engine(FrameRate::Fps30, 1000));
    // Three seconds are about 90 frames, enough to pass the loop end at one and at two seconds.
    const auto samples = h.render(48000 * 3, 1);
    EXPECT_TRUE(h.logged_warnings().empty());
    ASSERT_GT(h.frame_starts.size(), 80u);
    for (std::size_t k = 1; k < h.frame_starts.size(); ++k) {
        // Silence inserted at the wrap would show as a gap wider than 1602 samples between two
        // starts.
        EXPECT_NEAR(static_cast<double>(h.frame_starts[k] - h.frame_starts[k - 1]), 1600.0, 2.0)
            << "frame " << k;
    }
    const auto frames = audio_test::libltc_decode(h.first_channel(samples), 48000.0, 30.0);
    ASSERT_GT(frames.size(), 80u);
    int wraps = 0;
    for (std::size_t k = 1; k < frames.size(); ++k) {
        const auto previous = frame_number(FrameRate::Fps30, frames[k - 1].timecode);
        const auto current = frame_number(FrameRate::Fps30, frames[k].timecode);
        // Frame 29 followed by 0 is the one step accepted besides plus one, so a wrap that loses
        // or repeats a frame fails.
        if (previous == 29 && current == 0) {
            ++wraps;
        } else {
            EXPECT_EQ(current, previous + 1);
        }
    }
    EXPECT_GE(wraps, 2);
}

TEST(LtcSynth, FollowsTheNamedLegOrTheFirstLtcLeg) {
    using namespace bv_gateway_core::engine_fixtures;
    struct Case {
        std::optional<std::string> leg;
        FrameRate rate;
    };
    // The legs differ in rate, so the rate tells which one was chosen. Without a name the MTC leg,
    // although first in the list, must be passed over for A.
    const Case cases[] = {{"B", FrameRate::Fps30}, {"A", FrameRate::Fps25}, {std::nullopt, FrameRate::Fps25}};
    for (const Case& c : cases) {
        auto engine = std::make_shared<common::LabelledMutex<bv_gateway_core::OutputEngine>>(
            "engine lock",
            rolling(start_at(1, 1000, 0), {mtc_leg("M", FrameRate::Fps24), ltc_leg("A", FrameRate::Fps25),
                                           ltc_leg("B", FrameRate::Fps30)}));
        auto clock = std::make_shared<audio_test::SetClock>();
        clock->set(1000.0);
        LtcSynthOptions options;
        options.leg = c.leg;
        LtcSynth<float> synth(options, engine, clock, std::make_shared<RealtimeContext>());
        std::vector<float> buffer(4800);
        synth.fill(std::span<float>(buffer), StreamTiming{0.0, 0.0});
        ASSERT_TRUE(synth.setup()) << c.leg.value_or("none");
        EXPECT_EQ(synth.setup()->rate, c.rate) << c.leg.value_or("none");
    }
}

TEST(LtcSynth, PositionsBeforeZeroRenderTheFirstTimecode) {
    Harness<float> h(FrameRate::Fps25, 48000.0, -1000);
    const auto samples = h.render(24000);
    const auto frames = audio_test::libltc_decode(h.first_channel(samples), 48000.0, 25.0);
    ASSERT_GT(frames.size(), 8u);
    // The timeline runs from -1000 to about -500 ms here, and each frame must carry 00:00:00:00
    // instead of a negative or wrapped value.
    for (const auto& frame : frames)
        EXPECT_EQ(frame_number(FrameRate::Fps25, frame.timecode), 0u);
    const auto last = h.engine->lock()->last_emitted();
    ASSERT_TRUE(last);
    // The engine is told the true negative position; only the timecode text is held at zero.
    EXPECT_LT(last->first, -400);
    EXPECT_EQ(last->second, "00:00:00:00");
}

TEST(LtcSynth, NoReferenceTimeWritesSilenceAndKeepsState) {
    Harness<float> h(FrameRate::Fps30, 48000.0);
    h.render(4800);
    const auto anchor = h.synth->anchor();
    // Filled with a non-zero level, so silence has to be written and not merely left in place.
    std::vector<float> buffer(256, 0.5f);
    h.clock->set(std::nullopt);
    h.synth->fill(std::span<float>(buffer), StreamTiming{0.0, 0.0});
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float s) { return s == 0.0f; }));
    // An unchanged anchor means the count is still there to continue from once the clock has a
    // time again.
    EXPECT_EQ(h.synth->anchor(), anchor);
}

TEST(LtcSynth, BeyondTwentyFourHoursIsSilentAndWarnsPerFrame) {
    Harness<float> h(FrameRate::Fps25, 48000.0, 24LL * 3600 * 1000);
    const auto samples = h.render(48000);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; }));
    const auto warnings = h.logged_warnings();
    // One second holds about 25 frames. The first is numbered 01, because the lead has already
    // carried the start past the boundary at 24:00:00:00.
    ASSERT_GE(warnings.size(), 23u);
    EXPECT_EQ(warnings[0], "LTC encode failed at 24:00:00:01");
}

TEST(LtcSynth, StoppedEngineFinishesTheFrameThenSilence) {
    Harness<float> h(FrameRate::Fps30, 48000.0);
    h.render(4800);
    h.engine->lock()->apply_stop(bv_gateway_core::engine_fixtures::stop_of(2));
    const auto samples = h.render(4800);
    EXPECT_FALSE(h.synth->setup());
    // The frame in progress plays to its end (at most one frame), then silence.
    const auto last_sound = std::find_if(samples.rbegin(), samples.rend(), [](float s) { return s != 0.0f; });
    // The difference is the number of samples up to and including the last sounding one, or 0 if
    // there is none. One frame of 1600 plus one buffer is the limit.
    EXPECT_LE(samples.rend() - last_sound, 1600 + 256);
    EXPECT_TRUE(std::all_of(samples.end() - 2000, samples.end(), [](float s) { return s == 0.0f; }));
}

}  // namespace
}  // namespace bv_gateway_runtime::audio
