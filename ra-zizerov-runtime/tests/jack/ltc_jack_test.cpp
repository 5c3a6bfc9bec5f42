// The LTC workers on a private JACK server (dummy backend) through the JACK
// audio host, checked by a JACK client of the test's own built on libltc.

#include <gtest/gtest.h>
#include <ltc.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio_test_support.hpp"
#include "bv_gateway_runtime/audio/devices.hpp"
#include "bv_gateway_runtime/audio/stream_worker.hpp"
#include "libltc_audio.hpp"
#include "common_test_support/jack_server.hpp"
#include "common_test_support/log_capture.hpp"
#include "runtime_test_support/ltc_peer.hpp"

namespace bv_gateway_runtime::audio {
namespace {

using brenovalt_mtc::FrameRate;
using test_support::LtcPeer;

// Text for failure messages: seconds, frame number and start of each decoded frame. Hours and
// minutes are left out, so 00:00:01:07 shows as "1:7@" followed by its start.
std::string sequence_text(const std::vector<audio_test::DecodedFrame>& frames) {
    std::string text;
    for (const auto& f : frames)
        text += std::to_string(f.timecode.secs) + ":" + std::to_string(f.timecode.frame) + "@" +
                std::to_string(f.start) + " ";
    return text;
}

TEST(LtcOnJack, OutputIsDecodedByAnIndependentClientAndItsLtcBecomesObservations) {
    test_support::JackServer server;
    // Captures from info level because the checks below look for the workers' info lines, and
    // begins before either worker starts so that their first lines are caught.
    test_support::LogCapture log(spdlog::level::info);

    ASSERT_NE(list_audio_outputs().size(), 0u) << server.log_text();
    const auto outputs = list_audio_outputs();
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), "system"), outputs.end());

    ltc_test::LibltcSignal signal;
    signal.fps = 30.0;
    // 300 frames at 30 fps are 10 s, ending at 02:00:09:29, so the hour stays 2 throughout, as the
    // input checks expect.
    signal.frame_count = 300;
    signal.start.hours = 2;
    LtcPeer peer(ltc_test::render_with_libltc(signal).samples);
    ASSERT_TRUE(peer.open());

    // Output: 25 fps from position 0 at reference time 1000 ms.
    auto clock =
        std::make_shared<test_support::JackFrameClock>(peer, bv_gateway_core::engine_fixtures::good_clock());
    auto engine = audio_test::rolling_ltc_engine(FrameRate::Fps25, 0, "system");
    auto output = LtcOutputWorker::start_leg("system", engine, clock, false);
    ASSERT_TRUE(output) << output.error().one_line();
    EXPECT_NE(log.all_text().find("info bv_gateway_runtime::audio: LTC output: system @ 48000 Hz, F32, 2 ch"),
              std::string::npos)
        << log.all_text();

    ASSERT_TRUE(peer.connect_to_ports_matching(":out"));

    std::vector<audio_test::DecodedFrame> frames;
    std::vector<float> heard;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // 40 frames at 25 fps need only 1.6 s of audio. The deadline just ends the wait, and the
    // assertion after the loop decides whether enough arrived.
    while (frames.size() < 40 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto more = peer.take_heard();
        heard.insert(heard.end(), more.begin(), more.end());
        // Decodes the whole recording again on each pass and replaces the result, so a frame split
        // between two takes is still read in one piece.
        frames = audio_test::libltc_decode(heard, peer.sample_rate(), 25.0);
    }
    ASSERT_GE(frames.size(), 40u);
    // Frames since midnight at 25 fps, so that a rollover is still a step of one: 00:00:00:24
    // gives 24 and 00:00:01:00 gives 25.
    const auto number = [](const SMPTETimecode& t) {
        return ((t.hours * 60 + t.mins) * 60 + t.secs) * 25 + t.frame;
    };
    // A period the server skips leaves a gap in the audio (which libltc may
    // misread) and the output behind the timeline, so it realigns; otherwise
    // it counts frame after frame.
    int discontinuities = 0;
    std::size_t run = 1;
    std::size_t longest_run = 1;
    for (std::size_t k = 1; k < frames.size(); ++k) {
        // Only a step of exactly one continues a run; a repeated, skipped or backward timecode
        // ends it.
        const bool next = number(frames[k].timecode) == number(frames[k - 1].timecode) + 1;
        discontinuities += !next;
        run = next ? run + 1 : 1;
        longest_run = std::max(longest_run, run);
    }
    // Each xrun may cost two breaks, one at the gap and one at the realignment. With no xruns, not
    // a single break is allowed.
    EXPECT_LE(discontinuities, 2 * peer.xruns()) << sequence_text(frames);
    EXPECT_GE(longest_run, peer.xruns() == 0 ? frames.size() : 10u) << sequence_text(frames);
    std::size_t realigns = 0;
    for (const auto& line : log.lines())
        realigns += line.text.starts_with("LTC realign");
    EXPECT_LE(realigns, static_cast<std::size_t>(peer.xruns()));
    std::cout << "[ jack     ] " << frames.size() << " frames decoded by the peer, " << discontinuities
              << " discontinuities, " << peer.xruns() << " xruns\n";

    // Input: the peer's 30 fps LTC from 02:00:00:00 into the capture.
    auto [tx, rx] = LtcObsChannel::make(4096);
    auto input = LtcInputWorker::start("system", std::nullopt, clock, std::move(tx));
    ASSERT_TRUE(input) << input.error().one_line();
    EXPECT_NE(log.all_text().find("LTC input: system @ 48000 Hz, F32, 2 ch"), std::string::npos);
    ASSERT_TRUE(peer.connect_to_ports_matching(":in"));
    std::vector<LtcObs> received;
    const auto input_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // 30 observations are one second of LTC. Each receive waits at most 100 ms, so the deadline is
    // checked even when nothing arrives.
    while (received.size() < 30 && std::chrono::steady_clock::now() < input_deadline) {
        if (auto obs = rx.receive_for(std::chrono::milliseconds(100))) received.push_back(*obs);
    }
    ASSERT_GE(received.size(), 30u);
    for (std::size_t k = 0; k < received.size(); ++k) {
        EXPECT_EQ(received[k].tc.rate, FrameRate::Fps30);
        EXPECT_EQ(received[k].tc.hours, 2);
    }
    // Stamps are one frame apart; a buffer's stamps carry the jitter of its
    // callback, so the typical step is compared.
    std::vector<double> steps;
    for (std::size_t k = 1; k < received.size(); ++k) {
        // Pairs with a missing timecode between them are left out, since frames 10 and 12 would
        // give a step near 66.7 ms.
        if (received[k].tc.frame_count() == received[k - 1].tc.frame_count() + 1)
            steps.push_back(received[k].ref_ms - received[k - 1].ref_ms);
    }
    // 30 observations give 29 pairs at least. This also keeps the median below from indexing an
    // empty vector.
    ASSERT_GT(steps.size(), 20u);
    // Puts the median in its place without a full sort: of 29 steps, index 14.
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2),
                     steps.end());
    // Accepts about 32.8 to 33.8 ms; frames timed at 25 fps would be 40 ms apart and fail.
    EXPECT_NEAR(steps[steps.size() / 2], 1000.0 / 30.0, 0.5);
}

}  // namespace
}  // namespace bv_gateway_runtime::audio
