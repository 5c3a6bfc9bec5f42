// What real-time audio and MIDI callbacks call must not allocate.
#include <gtest/gtest.h>

#include <memory>

#include "allocation_counter.hpp"
#include "audio_test_support.hpp"
#include "bv_gateway_runtime/audio/ltc_capture.hpp"
#include "bv_gateway_runtime/audio/ltc_synth.hpp"
#include "bv_gateway_runtime/clock/manual_clock.hpp"
#include "libltc_audio.hpp"

namespace bv_gateway_runtime {
namespace {

TEST(RefClockReaders, ManualClockNowNeverAllocates) {
    // The clock is built before counting starts, so only the virtual call through the base class
    // is measured.
    const std::shared_ptr<RefClock> clock = std::make_shared<ManualClock>(0.0);
    EXPECT_EQ(rz_testing::allocations_during([&] { (void)clock->now_ref_ms(); }), 0u);
}

TEST(RealtimeSenders, AChannelSendNeverAllocatesAcceptedRefusedOrUnheard) {
    auto [tx, rx] = audio::LtcObsChannel::make(8);
    // With room for 8 and nothing taken out, the 20 sends cover both outcomes: the first 8 are
    // accepted, the other 12 refused.
    EXPECT_EQ(rz_testing::allocations_during([&tx = tx] {
                  for (int i = 0; i < 20; ++i)
                      (void)tx.try_send(audio::LtcObs{});
              }),
              0u);
    // Shows that something was really accepted; a channel refusing everything would also have
    // counted zero.
    EXPECT_TRUE(rx.try_receive());
    { auto gone = std::move(rx); }
    // The receiver has just been destroyed with the inner scope, so this send takes the path where
    // nobody listens.
    EXPECT_EQ(rz_testing::allocations_during([&tx = tx] { EXPECT_FALSE(tx.try_send(audio::LtcObs{})); }), 0u);
}

template <class T>
void expect_synth_renders_without_allocating(brenovalt_mtc::FrameRate rate, std::int64_t position_ms) {
    auto clock = std::make_shared<audio_test::SetClock>();
    auto context = std::make_shared<audio::RealtimeContext>();
    audio::LtcSynthOptions options;
    options.channels = 2;
    options.differential = true;
    options.leg = "Speakers";
    audio::LtcSynth<T> synth(options, audio_test::rolling_ltc_engine(rate, position_ms), clock, context);
    std::vector<T> buffer(2 * 300);
    double now = 1000.0;
    // Each call renders 300 frames, then moves the clock on by their length at 48 kHz, 6.25 ms.
    // The clock is set after the fill, so a change to `now` made before a call is first seen by
    // the next one.
    const auto one_buffer = [&] {
        synth.fill(std::span<T>(buffer), audio::StreamTiming{1.0, 1.0 + 300.0 / 48000.0});
        now += 300.0 / 48.0;
        clock->set(now);
    };
    clock->set(now);
    // The engine's first answers and the first setup may allocate; then
    // frames are rendered, realigned after a seek, and (at 24 hours) refused
    // with a warning, all without allocating.
    for (int k = 0; k < 10; ++k)
        one_buffer();
    // Counts 400 buffers, 2.5 s of sound. The jump of 5 s at k = 200 reaches the synthesiser at k
    // = 201, leaving 199 buffers to realign and carry on.
    EXPECT_EQ(rz_testing::allocations_during([&] {
                  for (int k = 0; k < 400; ++k) {
                      if (k == 200) now += 5000.0;
                      one_buffer();
                  }
              }),
              0u);
}

TEST(AudioCallbacks, SynthesiserNeverAllocatesOnceRolling) {
    expect_synth_renders_without_allocating<float>(brenovalt_mtc::FrameRate::Fps30, 0);
    expect_synth_renders_without_allocating<std::int16_t>(brenovalt_mtc::FrameRate::Fps2997Df, 0);
    // Starts at 86,400,000 ms, one full day, to exercise the refusal rather than rendering.
    expect_synth_renders_without_allocating<float>(brenovalt_mtc::FrameRate::Fps25, 24LL * 3600 * 1000);
}

TEST(AudioCallbacks, CaptureNeverAllocates) {
    ltc_test::LibltcSignal signal;
    signal.frame_count = 200;
    const auto audio = ltc_test::render_with_libltc(signal);
    auto clock = std::make_shared<audio_test::SetClock>();
    clock->set(100.0);
    auto context = std::make_shared<audio::RealtimeContext>();
    // Turns debug output on so that its path is counted too.
    context->debug_enabled = true;
    auto [tx, rx] = audio::LtcObsChannel::make(64);
    audio::LtcCapture<float> capture(1, 48000.0, std::nullopt, clock, std::move(tx), context);
    // There is no warm-up here: the very first block must already be free of allocations. A tail
    // shorter than 512 samples is left out.
    EXPECT_EQ(rz_testing::allocations_during([&] {
                  for (std::size_t at = 0; at + 512 <= audio.samples.size(); at += 512) {
                      capture.process(std::span<const float>(audio.samples.data() + at, 512),
                                      audio::StreamTiming{1.0, 0.99});
                  }
              }),
              0u);
    EXPECT_TRUE(rx.try_receive());
    // Nothing is received during the loop, so 200 frames can overrun the 64 places; a refused
    // observation or a dropped log entry is enough to pass.
    EXPECT_GT(capture.sent_fail() + context->log.dropped(), 0u) << "the channel filled up meanwhile";
}

}  // namespace
}  // namespace bv_gateway_runtime
