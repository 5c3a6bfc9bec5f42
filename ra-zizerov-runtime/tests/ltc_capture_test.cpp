// The LTC capture decoder on libltc's encoded audio, in odd buffer splits,
// clean and impaired, with libltc's own decoder as the yardstick.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "audio_test_support.hpp"
#include "brenovalt_ltc/biphase.hpp"
#include "brenovalt_ltc/bit_decoder.hpp"
#include "brenovalt_ltc/frame_builder.hpp"
#include "bv_gateway_runtime/audio/ltc_capture.hpp"
#include "libltc_audio.hpp"
#include "common_test_support/log_capture.hpp"

namespace bv_gateway_runtime::audio {
namespace {

using brenovalt_mtc::FrameRate;
using brenovalt_mtc::Timecode;

constexpr double kStartMs = 2000.0;  // the reference time of the first sample

// Drives one LtcCapture the way an audio stream would. The harness holds the receiving end of the
// channel, while the capture owns the sending end and shares the clock and context, so setting the
// clock here changes the time the capture reads on its next buffer.
template <class T>
struct Capture {
    explicit Capture(double sample_rate, std::optional<FrameRate> declared = std::nullopt,
                     std::uint16_t channels = 1, std::size_t capacity = 4096)
        : sample_rate(sample_rate), channels(channels) {
        auto [tx, rx] = LtcObsChannel::make(capacity);
        receiver = std::make_unique<LtcObsChannel::Receiver>(std::move(rx));
        // The clock and context come from their member initialisers, which have run before this
        // body starts, so they can be handed over although they are declared further down.
        capture =
            std::make_unique<LtcCapture<T>>(channels, sample_rate, declared, clock, std::move(tx), context);
    }

    // Feeds interleaved samples in buffers whose sizes (in sample frames)
    // cycle through `splits`; sample s was captured at kStartMs + s / rate.
    void feed(const std::vector<T>& samples, const std::vector<std::size_t>& splits = {256}) {
        std::size_t split = 0;
        for (std::size_t at = 0; at < samples.size();) {
            // Takes the next split or whatever is left, counted in sample frames. Callers must
            // pass whole sample frames and non-zero splits, because a step of zero frames would
            // leave `at` where it is and the loop would not end.
            const std::size_t frames =
                std::min(splits[split++ % splits.size()], (samples.size() - at) / channels);
            const double buffer_s = static_cast<double>(frames) / sample_rate;
            // Counted before the clock is set, so the clock stands at the end of this buffer, not
            // at its start.
            fed_frames += frames;
            ++buffers;
            // The count runs over the harness's whole life, so with late_every at 3 the late ones
            // are buffers 3, 6, 9 and so on, whichever feed() call they belong to.
            const double late_ms = late_every > 0 && buffers % late_every == 0 ? late_by_ms : 0.0;
            clock->set(kStartMs + static_cast<double>(fed_frames) / sample_rate * 1000.0 + late_ms);
            const std::span<const T> buffer(samples.data() + at, frames * channels);
            // The two times differ by the buffer's own length, which lets the first sample be
            // dated back from the clock: 256 frames at 48000 Hz set the clock to 2005.333 ms and
            // lie 5.333 ms back, giving 2000. Lateness moves the clock and leaves this difference
            // as it is.
            capture->process(buffer, StreamTiming{50.0 + buffer_s, 50.0});
            at += frames * channels;
        }
    }

    // Empties the channel, so a second call returns just what arrived since the first. Tests that
    // count observations in stages rely on this.
    std::vector<LtcObs> received() {
        std::vector<LtcObs> all;
        while (auto obs = receiver->try_receive())
            all.push_back(*obs);
        return all;
    }

    double sample_rate;
    std::uint16_t channels;
    // Sets the capture time of the next buffer. Tests raise it by hand to make later audio arrive
    // as if the samples in between had been lost.
    std::size_t fed_frames = 0;
    // Every late_every-th callback runs late_by_ms late (none when 0).
    std::size_t late_every = 0;
    double late_by_ms = 0.0;
    std::size_t buffers = 0;
    std::shared_ptr<audio_test::SetClock> clock = std::make_shared<audio_test::SetClock>();
    std::shared_ptr<RealtimeContext> context = std::make_shared<RealtimeContext>();
    std::unique_ptr<LtcObsChannel::Receiver> receiver;
    std::unique_ptr<LtcCapture<T>> capture;
};

// One run of encoded frames. `sent` and `starts` run in step: starts[k] is the index in `samples`
// where the frame carrying sent[k] begins, and so gives that frame's true start time.
struct Encoded {
    std::vector<float> samples;
    std::vector<SMPTETimecode> sent;
    std::vector<std::size_t> starts;
};

// libltc's encoding of the given timecodes, one frame each.
Encoded encode(double sample_rate, double fps, const std::vector<SMPTETimecode>& timecodes,
               bool non_drop = false) {
    ltc_test::EncoderPtr encoder(ltc_encoder_create(sample_rate, fps, ltc_test::tv_standard_for(fps), 0));
    ltc_encoder_set_volume(encoder.get(), -3.0);
    ltc_encoder_set_filter(encoder.get(), 25.0);
    Encoded out;
    // Copied for each turn because libltc takes a non-const pointer to the timecode.
    for (SMPTETimecode tc : timecodes) {
        ltc_encoder_set_timecode(encoder.get(), &tc);
        // The flag has to be cleared after the timecode is set and before the frame is encoded,
        // since encoding renders whatever the encoder's frame holds at that moment.
        if (non_drop) {
            LTCFrame frame;
            ltc_encoder_get_frame(encoder.get(), &frame);
            frame.dfbit = 0;
            ltc_encoder_set_frame(encoder.get(), &frame);
        }
        // Noted before the frame's samples are appended, so it points at the frame's first sample.
        out.starts.push_back(out.samples.size());
        ltc_encoder_encode_frame(encoder.get());
        ltcsnd_sample_t* buffer = nullptr;
        // The final 1 makes libltc rewind its buffer, so each turn yields one frame's samples and
        // not those of earlier frames again.
        const int count = ltc_encoder_get_bufferptr(encoder.get(), &buffer, 1);
        // libltc's samples are unsigned 8-bit values centred on 128. This maps 128 to 0.0, 255 to
        // 1.0 and 1 to -1.0.
        for (int s = 0; s < count; ++s)
            out.samples.push_back((static_cast<float>(buffer[s]) - 128.0f) / 127.0f);
        out.sent.push_back(tc);
    }
    return out;
}

// `count` consecutive timecodes from h:m:s:f at the rate.
std::vector<SMPTETimecode> run_of(FrameRate rate, int count, Timecode from) {
    std::vector<SMPTETimecode> out;
    const std::uint64_t first = from.frame_count();
    for (int k = 0; k < count; ++k) {
        // Counting in frame numbers and converting back leaves the carries and the labels skipped
        // by drop-frame to Timecode. Adding to the frames field directly would go wrong at the end
        // of a second.
        const Timecode tc = Timecode::from_frame_number(rate, first + static_cast<std::uint64_t>(k));
        SMPTETimecode t{};
        t.hours = tc.hours;
        t.mins = tc.minutes;
        t.secs = tc.seconds;
        t.frame = tc.frames;
        out.push_back(t);
    }
    return out;
}

// Both 29.97 kinds run at the same speed. What tells them apart in the signal is the drop-frame
// flag, which encode() can clear.
double libltc_fps(FrameRate rate) {
    return rate == FrameRate::Fps2997Df || rate == FrameRate::Fps2997Ndf ? 30000.0 / 1001.0
                                                                         : brenovalt_mtc::real_fps(rate);
}

// Leaves the rate out on purpose of matching: a frame with the right time and an unexpected rate
// label still counts as found, and the tests that care about labels check them separately.
bool same_time(const Timecode& tc, const SMPTETimecode& t) {
    return tc.hours == t.hours && tc.minutes == t.mins && tc.seconds == t.secs && tc.frames == t.frame;
}

// Where each observation sits among the frames sent; fails on one never
// sent or out of order.
std::vector<std::size_t> positions_in(const std::vector<LtcObs>& received,
                                      const std::vector<SMPTETimecode>& sent) {
    std::vector<std::size_t> positions;
    std::size_t next = 0;
    for (const LtcObs& obs : received) {
        // The cursor moves forward only. With A B C D sent, receiving A C gives positions 0 and 2,
        // while C A runs off the end looking for A and fails. Gaps are therefore allowed here, and
        // callers check for them.
        while (next < sent.size() && !same_time(obs.tc, sent[next]))
            ++next;
        EXPECT_LT(next, sent.size()) << "never sent, or out of order: " << obs.tc;
        // EXPECT_LT does not stop the function, so leave here; the positions found so far are
        // still returned.
        if (next == sent.size()) break;
        // Stepping past the match means a frame delivered twice fails too, unless the same time
        // was also sent twice.
        positions.push_back(next++);
    }
    return positions;
}

TEST(LtcCapture, CleanSignalInOddSplitsGivesEveryFrameWithItsStartTime) {
    for (const double sample_rate : {48000.0, 44100.0}) {
        SCOPED_TRACE(sample_rate);
        // Ninety frames from 01:00:59:10 cross a minute boundary after 20 frames, so the carry
        // into 01:01:00:00 is covered.
        const Encoded audio =
            encode(sample_rate, 30.0, run_of(FrameRate::Fps30, 90, {FrameRate::Fps30, 1, 0, 59, 10}));
        Capture<float> c(sample_rate);
        c.feed(audio.samples, {1, 7, 333, 1024, 17, 4096, 256, 2});
        const auto received = c.received();
        const auto positions = positions_in(received, audio.sent);
        ASSERT_FALSE(positions.empty());
        // Up to two frames may go by before the decoder has locked on to the signal.
        EXPECT_LE(positions.front(), 2u);
        EXPECT_EQ(positions.back(), audio.sent.size() - 2)
            << "the last frame needs the next one's first edge";
        // The positions strictly increase, so their number equals the span they cover exactly when
        // none is missing: 0 to 88 must be 89 entries.
        EXPECT_EQ(positions.size(), positions.back() - positions.front() + 1) << "a frame was lost";
        for (std::size_t k = 0; k < received.size(); ++k) {
            EXPECT_EQ(received[k].tc.rate, FrameRate::Fps30);
            const double start =
                kStartMs + static_cast<double>(audio.starts[positions[k]]) / sample_rate * 1000.0;
            // The tolerance of 0.1 ms is under five samples at either rate, far less than a bit
            // cell, so a date off by one bit would fail.
            EXPECT_NEAR(received[k].ref_ms, start, 0.1) << received[k].tc;
        }
    }
}

// The output trims a frame to follow the clock: extra copies of its last
// sample lengthen the final half cell, a negative trim shortens it. Whichever
// interval the decoder learned first (a half cell or a whole one, depending on
// where the signal was picked up), every such frame must still decode.
TEST(LtcCapture, FramesTrimmedByAFewSamplesAllDecodeWhateverLengthWasLearned) {
    const Encoded audio = encode(48000.0, 25.0, run_of(FrameRate::Fps25, 60, {FrameRate::Fps25, 1, 0, 0, 7}));
    const std::size_t frame_samples = audio.starts[1];
    // 48000 / 25 gives 1920 samples a frame. The slicing below relies on each frame having this
    // length.
    ASSERT_EQ(frame_samples, 1920u);
    for (const int trim : {2, -2, 1}) {
        std::vector<float> trimmed;
        for (std::size_t f = 0; f < audio.sent.size(); ++f) {
            const auto first = audio.samples.begin() + static_cast<std::ptrdiff_t>(f * frame_samples);
            // A negative trim ends the slice early and a positive one leaves it whole: -2 keeps
            // 1918 samples, while +2 keeps 1920 and the next line adds two copies of the last,
            // making 1922.
            const auto last = first + static_cast<std::ptrdiff_t>(frame_samples) + std::min(trim, 0);
            trimmed.insert(trimmed.end(), first, last);
            trimmed.insert(trimmed.end(), static_cast<std::size_t>(std::max(trim, 0)), *(last - 1));
        }
        std::set<std::uint64_t> learned;
        // Picked up at different points of the first frame.
        for (std::size_t offset = 0; offset < 120; offset += 5) {
            SCOPED_TRACE(testing::Message() << "trim " << trim << ", picked up " << offset << " samples in");
            const std::vector<float> heard(trimmed.begin() + static_cast<std::ptrdiff_t>(offset),
                                           trimmed.end());
            // A second decoder hears the same opening samples just to show which interval was
            // learned first. It has no part in the capture under test.
            brenovalt_ltc::BitDecoder probe;
            for (std::size_t i = 0; i < 400; ++i)
                probe.process_sample(heard[i]);
            if (probe.learned_cell_length()) learned.insert(*probe.learned_cell_length());

            Capture<float> c(48000.0, FrameRate::Fps25);
            c.feed(heard, {1024});
            const auto positions = positions_in(c.received(), audio.sent);
            ASSERT_FALSE(positions.empty());
            EXPECT_LE(positions.front(), 2u);
            EXPECT_EQ(positions.back(), audio.sent.size() - 2);
            EXPECT_EQ(positions.size(), positions.back() - positions.front() + 1) << "a frame was lost";
        }
        // Both kinds of first interval were met.
        EXPECT_TRUE(std::any_of(learned.begin(), learned.end(), [](auto l) { return l < 15; }));
        // An 80-bit frame of 1920 samples has 24 samples to a bit and 12 to a half cell, so 15
        // separates the two kinds. Without this check the test could pass having met just one of
        // them.
        EXPECT_TRUE(std::any_of(learned.begin(), learned.end(), [](auto l) { return l >= 15; }));
    }
}

TEST(LtcCapture, FrameRateLabels) {
    struct Case {
        FrameRate sent;
        bool non_drop;
        std::optional<FrameRate> declared;
        double speed;
        std::optional<FrameRate> label;  // none: frame 24 "25", every other "30"
    };
    // The table sets the order of precedence. A drop-frame flag wins over a declared 30, a
    // declared 25 wins over a signal running at 24, and with nothing declared the speed decides.
    // At speed 1.02 a 25 fps signal runs at 25.5 and keeps its label; at 1.05 it runs at 26.25 and
    // gets none from its speed.
    const Case cases[] = {
        {FrameRate::Fps25, false, std::nullopt, 1.0, FrameRate::Fps25},
        {FrameRate::Fps24, false, std::nullopt, 1.0, FrameRate::Fps24},
        {FrameRate::Fps30, false, std::nullopt, 1.0, FrameRate::Fps30},
        {FrameRate::Fps2997Ndf, true, std::nullopt, 1.0, FrameRate::Fps30},
        {FrameRate::Fps2997Df, false, std::nullopt, 1.0, FrameRate::Fps2997Df},
        {FrameRate::Fps2997Df, false, FrameRate::Fps30, 1.0, FrameRate::Fps2997Df},
        {FrameRate::Fps25, false, FrameRate::Fps25, 1.0, FrameRate::Fps25},
        {FrameRate::Fps24, false, FrameRate::Fps25, 1.0, FrameRate::Fps25},
        {FrameRate::Fps25, false, std::nullopt, 1.02, FrameRate::Fps25},
        // Too far from any rate: the codec's own reading.
        {FrameRate::Fps25, false, std::nullopt, 1.05, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sent << " declared "
                                        << (c.declared ? brenovalt_mtc::wire_label(*c.declared) : "none")
                                        << " speed " << c.speed);
        const auto sent = run_of(c.sent, 60, {c.sent, 0, 0, 0, 0});
        // Encoding for a lower sample rate and playing at 48000 Hz speeds the signal up: 48000 /
        // 1.02 is about 47059, so a 25 fps frame takes about 1882 samples and not 1920.
        const Encoded audio = encode(48000.0 / c.speed, libltc_fps(c.sent), sent, c.non_drop);
        Capture<float> capture(48000.0, c.declared);
        capture.feed(audio.samples);
        const auto received = capture.received();
        ASSERT_GT(received.size(), 50u);
        // Called for its own checks on order and content; the positions are not needed.
        positions_in(received, audio.sent);
        for (const LtcObs& obs : received) {
            // Frame number 24 cannot occur at 24 fps, where frames end at 23, so the unlabelled
            // case expects 25 for it and 30 for the other frame numbers.
            const FrameRate expected = c.label               ? *c.label
                                       : obs.tc.frames == 24 ? FrameRate::Fps25
                                                             : FrameRate::Fps30;
            EXPECT_EQ(obs.tc.rate, expected) << obs.tc << " (" << obs.tc.frames << ")";
        }
    }
}

TEST(LtcCapture, AMisreadFrameIsHeldBackAndAJumpIsDeliveredOnceConfirmed) {
    std::vector<SMPTETimecode> sent = run_of(FrameRate::Fps30, 40, {FrameRate::Fps30, 1, 0, 0, 0});
    sent[15].hours = 7;  // one wrong word among good ones
    const auto after_jump = run_of(FrameRate::Fps30, 20, {FrameRate::Fps30, 3, 0, 0, 0});
    sent.insert(sent.end(), after_jump.begin(), after_jump.end());
    const Encoded audio = encode(48000.0, 30.0, sent);
    Capture<float> c(48000.0);
    c.feed(audio.samples, {100});
    const auto received = c.received();
    const auto positions = positions_in(received, audio.sent);
    // positions_in accepts this frame, because the wrong hour really was sent, so its absence
    // needs a check of its own.
    for (const LtcObs& obs : received)
        EXPECT_NE(obs.tc.hours, 7) << "the misread frame reached the consumer";
    // Frames 16 onwards follow frame 14 and are delivered; the jump to 03:00:00:00
    // arrives together with the frame that confirms it.
    EXPECT_NE(std::find(positions.begin(), positions.end(), 16u), positions.end());
    EXPECT_NE(std::find(positions.begin(), positions.end(), 40u), positions.end());
    // Of the 60 frames, those before lock-on, the misread one and the last one are missing. With
    // lock-on at position 1 that leaves 60 - 1 - 1 - 1 = 57.
    EXPECT_EQ(received.size(), sent.size() - 1 - positions.front() - 1);
}

// After every buffer the capture says how far it has heard the source, and
// no frame it delivers later, a held one or one that spans buffers, is
// dated before that: a judge that read it has seen every frame from before.
// At 24 fps, the slowest rate, and with a jump held for confirmation.
TEST(LtcCapture, NoFrameComesDatedBeforeWhatWasVouchedFor) {
    std::vector<SMPTETimecode> sent = run_of(FrameRate::Fps24, 40, {FrameRate::Fps24, 1, 0, 0, 0});
    const auto after_jump = run_of(FrameRate::Fps24, 20, {FrameRate::Fps24, 3, 0, 0, 0});
    sent.insert(sent.end(), after_jump.begin(), after_jump.end());
    const Encoded audio = encode(48000.0, 24.0, sent);
    // A frame here is 2000 samples long, so the splits range from about 31 buffers to a frame up
    // to a buffer longer than a frame.
    for (const std::size_t split : {std::size_t{64}, std::size_t{256}, std::size_t{2048}}) {
        SCOPED_TRACE(split);
        Capture<float> c(48000.0);
        double vouched = 0.0;
        std::size_t frames = 0;
        // Feeds one buffer per turn so that the promise can be checked after each; a tail shorter
        // than the split is left out.
        for (std::size_t at = 0; at + split <= audio.samples.size(); at += split) {
            c.feed(std::vector<float>(audio.samples.begin() + static_cast<std::ptrdiff_t>(at),
                                      audio.samples.begin() + static_cast<std::ptrdiff_t>(at + split)),
                   {split});
            // New frames are held against the promise read after the previous buffer, so they must
            // be checked before `vouched` is updated below.
            for (const LtcObs& obs : c.received()) {
                EXPECT_GE(obs.ref_ms, vouched) << obs.tc;
                ++frames;
            }
            const auto hearing = c.receiver->hearing();
            // A promise must exist from the first buffer on, even before a frame has been decoded.
            ASSERT_TRUE(hearing.through_ms);
            EXPECT_GE(*hearing.through_ms, vouched) << "never moves back";
            vouched = *hearing.through_ms;
            EXPECT_EQ(hearing.unheard_count, 0u);
        }
        EXPECT_GT(frames, 50u);
        // Within two of the slowest frames of the end of the audio fed.
        EXPECT_NEAR(vouched, c.clock->now_ref_ms().value_or(0.0) - 2000.0 / 24.0, 1.0);
    }
}

// Audio the stream never delivered (its callbacks held up) is a span the
// capture did not hear; buffers that follow one another leave none.
TEST(LtcCapture, AGapBetweenBuffersIsASpanNotHeard) {
    const Encoded audio = encode(48000.0, 30.0, run_of(FrameRate::Fps30, 30, {FrameRate::Fps30, 0, 0, 0, 0}));
    Capture<float> c(48000.0);
    const std::vector<float> first(audio.samples.begin(), audio.samples.begin() + 12000);
    c.feed(first);
    EXPECT_EQ(c.receiver->hearing().unheard_count, 0u);
    // Read before the gap is made: 12000 samples are 250 ms, so the audio heard so far ends at
    // 2250 ms.
    const double heard_to = *c.clock->now_ref_ms();
    // 100 ms of audio never comes: the next buffer is captured that much later.
    c.fed_frames += 4800;
    // Starts at sample 16800, which is 12000 + 4800, so the content skips as much as the capture
    // time does. The span must run from 2250 to 2350 ms.
    c.feed(std::vector<float>(audio.samples.begin() + 16800, audio.samples.begin() + 24000));
    const auto hearing = c.receiver->hearing();
    // Stops the test here if there is no span, since the checks below read its first entry.
    ASSERT_EQ(hearing.unheard_count, 1u);
    EXPECT_NEAR(hearing.unheard[0].from_ms, heard_to, 0.01);
    EXPECT_NEAR(hearing.unheard[0].to_ms, heard_to + 100.0, 0.01);
}

// A callback that runs late loses no audio: however often it happens, the
// capture notes no span it did not hear, and still notes audio truly lost.
TEST(LtcCapture, ALateCallbackIsNoSpanNotHeard) {
    const Encoded audio = encode(48000.0, 30.0, run_of(FrameRate::Fps30, 60, {FrameRate::Fps30, 0, 0, 0, 0}));
    for (const std::size_t every : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}}) {
        SCOPED_TRACE(every);
        Capture<float> c(48000.0);
        // The first 50 ms arrive on time, so lateness begins in a stream that is already running.
        c.feed(std::vector<float>(audio.samples.begin(), audio.samples.begin() + 2400));
        c.late_every = every;
        c.late_by_ms = 3.0;
        c.feed(std::vector<float>(audio.samples.begin() + 2400, audio.samples.begin() + 48000));
        EXPECT_EQ(c.receiver->hearing().unheard_noted, 0u);
        EXPECT_GT(c.received().size(), 20u);
        // 50 ms of audio never comes, the callbacks still late now and then.
        c.fed_frames += 2400;
        // Sample 50400 is 48000 + 2400, matching the 50 ms just skipped in capture time.
        c.feed(std::vector<float>(audio.samples.begin() + 50400, audio.samples.begin() + 60000));
        const auto hearing = c.receiver->hearing();
        ASSERT_EQ(hearing.unheard_noted, 1u);
        // A late callback may fall at an edge of the gap and shift it by 3 ms, so the length is
        // allowed that much plus rounding.
        EXPECT_NEAR(hearing.unheard[0].to_ms - hearing.unheard[0].from_ms, 50.0, 3.01);
    }
}

TEST(LtcCapture, OnlyTheFirstChannelIsDecodedAndPeaksShowBoth) {
    const Encoded audio = encode(48000.0, 30.0, run_of(FrameRate::Fps30, 90, {FrameRate::Fps30, 0, 0, 0, 0}));
    for (const bool on_first : {true, false}) {
        std::vector<std::int16_t> stereo;
        for (const float s : audio.samples) {
            // Scales to the 16-bit range, since this test runs the int16 form of the capture.
            const auto sample = static_cast<std::int16_t>(std::lround(s * 32767.0f));
            stereo.push_back(on_first ? sample : std::int16_t{0});
            stereo.push_back(on_first ? std::int16_t{0} : sample);
        }
        Capture<std::int16_t> c(48000.0, std::nullopt, 2);
        c.context->debug_enabled = true;
        c.feed(stereo);
        EXPECT_EQ(c.received().empty(), !on_first);
        // Set up after feeding and just before the drain: the line waits in the context's log
        // until drain() writes it out.
        test_support::LogCapture log;
        c.context->log.drain();
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, spdlog::level::debug);
        // The encoder's -3 dB comes to 90 of 127 steps, and 90 / 127 is the 0.709 shown. The
        // silent channel must stay at zero, so a mix-up between the interleaved channels would
        // show up here.
        EXPECT_EQ(lines[0].text,
                  on_first ? "LTC input window peaks [0.709 0.000]  labels 58  no-clock 0  sent-fail 0"
                           : "LTC input window peaks [0.000 0.709]  labels 0  no-clock 0  sent-fail 0");
    }
}

TEST(LtcCapture, BuffersWithoutReferenceTimeAreSkippedUntouched) {
    const Encoded audio = encode(48000.0, 30.0, run_of(FrameRate::Fps30, 30, {FrameRate::Fps30, 0, 0, 0, 0}));
    Capture<float> c(48000.0);
    const std::vector<float> first(audio.samples.begin(), audio.samples.begin() + 24000);
    c.feed(first);
    const auto before = c.received().size();
    c.clock->set(std::nullopt);
    // A steady level of 0.5 would upset the decoder's view of the signal if these buffers were let
    // through.
    const std::vector<float> gap(1600, 0.5f);
    // Goes to process() directly because feed() would set the clock again. It also leaves
    // fed_frames alone, so the audio fed afterwards carries on in both content and time from where
    // it stopped.
    c.capture->process(std::span<const float>(gap), StreamTiming{1.0, 1.0});
    c.capture->process(std::span<const float>(gap), StreamTiming{1.0, 1.0});
    EXPECT_EQ(c.capture->no_clock(), 2u);
    c.feed(std::vector<float>(audio.samples.begin() + 24000, audio.samples.end()));
    EXPECT_GT(c.received().size(), 5u) << "decoding goes on after the gap (" << before << " before)";
}

TEST(LtcCapture, AFullChannelDropsAndCounts) {
    const Encoded audio = encode(48000.0, 30.0, run_of(FrameRate::Fps30, 30, {FrameRate::Fps30, 0, 0, 0, 0}));
    Capture<float> c(48000.0, std::nullopt, 1, 4);
    // Nothing is read while feeding, so the channel's four places fill up and stay full.
    c.feed(audio.samples);
    // Labels count the decoded frames whether or not they got through: 28 labels are 4 received
    // and 24 failed sends.
    EXPECT_EQ(c.capture->labels(), 28u);
    EXPECT_EQ(c.capture->sent_fail(), 28u - 4u);
    EXPECT_EQ(c.received().size(), 4u);
}

// A square-wave rendering of words, for words libltc will not encode.
std::vector<float> square_words(const std::vector<brenovalt_ltc::LtcWord>& words,
                                double samples_per_half_cell) {
    std::vector<float> out;
    // Level and time carry over from word to word, so the joins between words are ordinary cell
    // edges.
    float level = 0.7f;
    double t = 0.0;
    for (const auto word : words) {
        for (const bool flag :
             brenovalt_ltc::biphase::encode_biphase_mark(word, brenovalt_ltc::kLtcWordBits)) {
            if (flag) level = -level;
            // Edge times add up as fractions and are rounded only when samples are written, so
            // errors do not build up: 10.5 samples per half cell would give runs of 11, 10, 11,
            // 10.
            t += samples_per_half_cell;
            while (static_cast<double>(out.size()) < t)
                out.push_back(level);
        }
    }
    return out;
}

TEST(LtcCapture, OutOfRangeFieldsAndBackwardsAudioGiveNothing) {
    using namespace brenovalt_ltc;
    std::vector<LtcWord> good;
    std::vector<LtcWord> bad;
    for (std::uint8_t f = 0; f < 30; ++f) {
        const LtcTimecode tc{LtcFrameRate::Fps30, 1, 2, 3, f};
        good.push_back(frame_builder::build_ltc_frame(tc, 0, false, false));
        LtcWord word = good.back();
        word &= ~ltc_bcd_bits(99, kLtcHoursField);
        // Hour 25 is made of proper decimal digits but is no time of day, so the range check has
        // to reject it. The rest of the word stays as in the good one.
        word |= ltc_bcd_bits(25, kLtcHoursField);
        bad.push_back(word);
    }
    Capture<float> bad_hours(48000.0);
    bad_hours.feed(square_words(bad, 10.0));
    EXPECT_TRUE(bad_hours.received().empty());
    // Shows that nothing was counted as a label, which an empty channel alone would not prove.
    EXPECT_EQ(bad_hours.capture->labels(), 0u);

    std::vector<float> backwards = square_words(good, 10.0);
    // Reversed biphase still has well-formed cells. What changes is the order of the bits, the
    // sync pattern among them, so that order must give it away.
    std::reverse(backwards.begin(), backwards.end());
    Capture<float> reversed(48000.0);
    reversed.feed(backwards);
    EXPECT_TRUE(reversed.received().empty());

    Capture<float> forwards(48000.0);
    forwards.feed(square_words(good, 10.0));
    // The control run: the same good words played forwards do decode, so the silence above comes
    // from the bad hours and the reversal and not from the square-wave rendering.
    EXPECT_GE(forwards.received().size(), 26u);
}

TEST(LtcCapture, ImpairedSignalsNeverGiveAWrongTimecode) {
    struct Case {
        const char* name;
        double speed;
        double volume_db;
        double noise;
        float dc;
        bool inverted;
    };
    // At -36 dB the encoder's 8-bit output swings just 2 steps of 127 either side of the centre,
    // and at -6 dB with 0.4 of offset the signal spans roughly -0.1 to 0.9.
    const Case cases[] = {
        {"clean", 1.0, -3.0, 0.0, 0.0f, false},       {"speed +5%", 1.05, -3.0, 0.0, 0.0f, false},
        {"speed -5%", 0.95, -3.0, 0.0, 0.0f, false},  {"noise", 1.0, -3.0, 0.15, 0.0f, false},
        {"heavy noise", 1.0, -6.0, 0.2, 0.0f, false}, {"low level", 1.0, -36.0, 0.0, 0.0f, false},
        {"DC offset", 1.0, -6.0, 0.0, 0.4f, false},   {"inverted", 1.0, -3.0, 0.0, 0.0f, true},
    };
    for (const double sample_rate : {48000.0, 44100.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " at " << sample_rate);
            const auto sent = run_of(FrameRate::Fps25, 250, {FrameRate::Fps25, 10, 0, 0, 0});
            ltc_test::EncoderPtr encoder(ltc_encoder_create(sample_rate / c.speed, 25.0, LTC_TV_625_50, 0));
            ltc_encoder_set_volume(encoder.get(), c.volume_db);
            ltc_encoder_set_filter(encoder.get(), 25.0);
            std::vector<float> samples;
            // Seeded afresh for each case, so its noise does not depend on the cases run before
            // it.
            std::mt19937 random(1234);
            std::normal_distribution<float> noise(0.0f, static_cast<float>(c.noise));
            for (SMPTETimecode tc : sent) {
                ltc_encoder_set_timecode(encoder.get(), &tc);
                ltc_encoder_encode_frame(encoder.get());
                ltcsnd_sample_t* buffer = nullptr;
                const int count = ltc_encoder_get_bufferptr(encoder.get(), &buffer, 1);
                for (int s = 0; s < count; ++s) {
                    float level = (static_cast<float>(buffer[s]) - 128.0f) / 127.0f;
                    // Turning the signal over moves no edge, and biphase carries its bits in the
                    // spacing of edges, so the timecodes must come out the same.
                    if (c.inverted) level = -level;
                    level += c.dc + (c.noise > 0.0 ? noise(random) : 0.0f);
                    // Noise on a peak of 0.709 can pass full scale, so the sum is clipped as a
                    // converter would clip it.
                    samples.push_back(std::clamp(level, -1.0f, 1.0f));
                }
            }
            Capture<float> ours(sample_rate);
            ours.feed(samples, {480, 13, 1000});
            const auto received = ours.received();
            // The main check: fails on a timecode that was never sent or comes out of order.
            positions_in(received, sent);
            std::size_t libltc_good = 0;
            for (const auto& frame : audio_test::libltc_decode(samples, sample_rate, 25.0)) {
                const Timecode tc{FrameRate::Fps25, frame.timecode.hours, frame.timecode.mins,
                                  frame.timecode.secs, frame.timecode.frame};
                // Counts libltc's frames only when they match one that was sent, so its
                // misreadings do not raise the mark.
                libltc_good +=
                    std::any_of(sent.begin(), sent.end(), [&](const auto& t) { return same_time(tc, t); });
            }
            std::cout << "[ frames   ] " << c.name << " at " << sample_rate << " Hz: ours " << received.size()
                      << ", libltc " << libltc_good << " of " << sent.size() << "\n";
            // Allows two frames fewer than libltc. The 2 is added on this side because subtracting
            // it from an unsigned count below 2 would wrap round.
            EXPECT_GE(received.size() + 2, libltc_good);
        }
    }
}

}  // namespace
}  // namespace bv_gateway_runtime::audio
