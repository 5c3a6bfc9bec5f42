// The LTC workers on a private JACK server (dummy backend) through PortAudio,
// checked by a JACK client of the test's own built on libltc.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <ltc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/lockfree/spsc_queue.hpp>

#include "audio_test_support.hpp"
#include "bv_gateway_runtime/audio/devices.hpp"
#include "bv_gateway_runtime/audio/stream_worker.hpp"
#include "libltc_audio.hpp"
#include "support/jack_server.hpp"
#include "support/log_capture.hpp"

namespace bv_gateway_runtime::audio {
namespace {

using brenovalt_mtc::FrameRate;

// A JACK client with one input port whose samples it queues for the test
// thread, and one output port playing a prepared signal in a loop.
class LtcPeer {
public:
    explicit LtcPeer(std::vector<float> to_play) : to_play_(std::move(to_play)), heard_(1 << 22) {
        jack_status_t status{};
        client_ = jack_client_open("ltc-peer", JackNoStartServer, &status);
        if (client_ == nullptr) return;
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        out_ = jack_port_register(client_, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &LtcPeer::process, this);
        jack_set_xrun_callback(
            client_,
            [](void* self) {
                static_cast<LtcPeer*>(self)->xruns_.fetch_add(1);
                return 0;
            },
            this);
        jack_activate(client_);
    }
    ~LtcPeer() {
        if (client_ == nullptr) return;
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    LtcPeer(const LtcPeer&) = delete;
    LtcPeer& operator=(const LtcPeer&) = delete;

    [[nodiscard]] bool open() const { return client_ != nullptr; }
    [[nodiscard]] double sample_rate() const { return jack_get_sample_rate(client_); }
    // The server's sample clock at the start of the current period, in frames.
    [[nodiscard]] double frame_time() const { return static_cast<double>(jack_last_frame_time(client_)); }

    // Connects every port of another client whose name holds `fragment`
    // (outputs to our input, inputs from our output); false when none.
    bool connect_to_ports_matching(const char* fragment) {
        bool any = false;
        const char** outputs = jack_get_ports(client_, fragment, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        for (int i = 0; outputs != nullptr && outputs[i] != nullptr; ++i) {
            if (std::strncmp(outputs[i], "ltc-peer:", 9) == 0 || std::strncmp(outputs[i], "system:", 7) == 0)
                continue;
            any |= jack_connect(client_, outputs[i], jack_port_name(in_)) == 0;
            break;  // the first channel only
        }
        jack_free(outputs);
        const char** inputs = jack_get_ports(client_, fragment, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
        for (int i = 0; inputs != nullptr && inputs[i] != nullptr; ++i) {
            if (std::strncmp(inputs[i], "ltc-peer:", 9) == 0 || std::strncmp(inputs[i], "system:", 7) == 0)
                continue;
            any |= jack_connect(client_, jack_port_name(out_), inputs[i]) == 0;
        }
        jack_free(inputs);
        return any;
    }

    // Periods the server missed (on a busy machine the dummy backend falls behind).
    [[nodiscard]] int xruns() const { return xruns_.load(); }

    // Everything heard so far.
    std::vector<float> take_heard() {
        std::vector<float> out;
        float s = 0.0f;
        while (heard_.pop(s))
            out.push_back(s);
        return out;
    }

private:
    static int process(jack_nframes_t frames, void* self) {
        auto& peer = *static_cast<LtcPeer*>(self);
        const auto* in = static_cast<const float*>(jack_port_get_buffer(peer.in_, frames));
        peer.heard_.push(in, frames);
        auto* out = static_cast<float*>(jack_port_get_buffer(peer.out_, frames));
        for (jack_nframes_t i = 0; i < frames; ++i) {
            out[i] = peer.to_play_.empty() ? 0.0f : peer.to_play_[peer.play_at_];
            if (!peer.to_play_.empty()) peer.play_at_ = (peer.play_at_ + 1) % peer.to_play_.size();
        }
        return 0;
    }

    std::vector<float> to_play_;
    std::size_t play_at_ = 0;
    std::atomic<int> xruns_{0};
    boost::lockfree::spsc_queue<float> heard_;
    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    jack_port_t* out_ = nullptr;
};

// A reference clock that runs with the server's sample clock: the dummy
// backend's periods need not keep pace with the monotonic clock on a busy
// machine, and a real device's clock is what a synchronised clock follows.
class JackFrameClock final : public RefClock {
public:
    explicit JackFrameClock(const LtcPeer& peer) : peer_(peer), start_frames_(peer.frame_time()) {}
    std::optional<double> now_ref_ms() const noexcept override {
        return 1000.0 + (peer_.frame_time() - start_frames_) / peer_.sample_rate() * 1000.0;
    }
    bv_gateway_core::SourceClock source_clock() const override {
        return bv_gateway_core::engine_fixtures::good_clock();
    }
    bool freq_from_seed() const override { return false; }
    void stop() override {}

private:
    const LtcPeer& peer_;
    double start_frames_;
};

std::string sequence_text(const std::vector<audio_test::DecodedFrame>& frames) {
    std::string text;
    for (const auto& f : frames)
        text += std::to_string(f.timecode.secs) + ":" + std::to_string(f.timecode.frame) + "@" +
                std::to_string(f.start) + " ";
    return text;
}

// Both directions in one test: PortAudio picks its host API once per process,
// so the JACK server must be up before its first use.
TEST(LtcOnJack, OutputIsDecodedByAnIndependentClientAndItsLtcBecomesObservations) {
    test_support::JackServer server;
    test_support::LogCapture log(spdlog::level::info);

    ASSERT_NE(list_audio_outputs().size(), 0u) << server.log_text();
    const auto outputs = list_audio_outputs();
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), "system"), outputs.end());

    ltc_test::LibltcSignal signal;
    signal.fps = 30.0;
    signal.frame_count = 300;
    signal.start.hours = 2;
    LtcPeer peer(ltc_test::render_with_libltc(signal).samples);
    ASSERT_TRUE(peer.open());

    // Output: 25 fps from position 0 at reference time 1000 ms.
    auto clock = std::make_shared<JackFrameClock>(peer);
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
    while (frames.size() < 40 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto more = peer.take_heard();
        heard.insert(heard.end(), more.begin(), more.end());
        frames = audio_test::libltc_decode(heard, peer.sample_rate(), 25.0);
    }
    ASSERT_GE(frames.size(), 40u);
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
        const bool next = number(frames[k].timecode) == number(frames[k - 1].timecode) + 1;
        discontinuities += !next;
        run = next ? run + 1 : 1;
        longest_run = std::max(longest_run, run);
    }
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
    auto input = LtcInputWorker::start("system", std::nullopt, clock, tx);
    ASSERT_TRUE(input) << input.error().one_line();
    EXPECT_NE(log.all_text().find("LTC input: system @ 48000 Hz, F32, 2 ch"), std::string::npos);
    ASSERT_TRUE(peer.connect_to_ports_matching(":in"));
    std::vector<LtcObs> received;
    const auto input_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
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
        if (received[k].tc.frame_count() == received[k - 1].tc.frame_count() + 1)
            steps.push_back(received[k].ref_ms - received[k - 1].ref_ms);
    }
    ASSERT_GT(steps.size(), 20u);
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2),
                     steps.end());
    EXPECT_NEAR(steps[steps.size() / 2], 1000.0 / 30.0, 0.5);
}

}  // namespace
}  // namespace bv_gateway_runtime::audio
