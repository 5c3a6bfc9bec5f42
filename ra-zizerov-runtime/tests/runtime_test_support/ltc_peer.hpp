#pragma once

#include <jack/jack.h>
#include <ltc.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/lockfree/spsc_queue.hpp>

#include "bv_gateway_runtime/clock/ref_clock.hpp"

namespace test_support {

// LTC rendered by libltc (independent of our synthesiser) from a script of
// parts: a part with a start timecode plays that many seconds of frames
// counting on from it (a part right after another one is a jump, encoded
// without a break in the signal); a part without one is silence.
struct LtcScriptPart {
    std::optional<SMPTETimecode> start;
    double seconds = 0.0;
};

struct LtcStream {
    struct Frame {
        std::size_t first_sample;
        SMPTETimecode timecode;
    };
    std::vector<float> samples;  // full scale -1.0 to 1.0
    std::vector<Frame> frames;   // in order of first_sample
};

LtcStream render_ltc_script(const std::vector<LtcScriptPart>& script, double fps,
                            double sample_rate = 48000.0);

// A JACK client of the test's own: one input port whose samples it queues
// for the test thread, and one output port playing either a signal in a loop
// (from the start) or an LTC stream once (from play() on, silence before and
// after), noting when each frame of that stream went out.
class LtcPeer {
public:
    explicit LtcPeer(std::vector<float> loop);
    explicit LtcPeer(LtcStream once);
    ~LtcPeer();
    LtcPeer(const LtcPeer&) = delete;
    LtcPeer& operator=(const LtcPeer&) = delete;

    [[nodiscard]] bool open() const { return client_ != nullptr; }
    [[nodiscard]] double sample_rate() const { return jack_get_sample_rate(client_); }
    // The server's sample clock at the start of the current period, in frames.
    [[nodiscard]] double frame_time() const { return static_cast<double>(jack_last_frame_time(client_)); }

    // Connects every port of another client whose name holds `fragment`
    // (the first of its outputs to our input, our output to its inputs);
    // false when none.
    bool connect_to_ports_matching(const char* fragment);

    // Starts the stream given to the constructor.
    void play() { playing_.store(true, std::memory_order_release); }
    // True once the whole stream has gone out.
    [[nodiscard]] bool played() const { return finished_.load(std::memory_order_acquire); }

    // When a frame of the stream went out, as the time of its first sample:
    // on the server's sample clock in frames (the period's first frame plus
    // the sample's place in it; JackFrameClock::ms_at makes it a reference
    // time), and on the steady clock in milliseconds (the period's start by
    // the server's clock, plus the sample's place).
    struct Sent {
        std::size_t frame;  // index into the stream's frames
        double frame_time;
        double steady_ms;
    };
    [[nodiscard]] std::vector<Sent> sent() const;
    [[nodiscard]] const LtcStream& stream() const { return stream_; }

    // Periods the server missed (on a busy machine the dummy backend falls
    // behind), and when the first kXrunTimes of them were reported, on the
    // steady clock in milliseconds.
    [[nodiscard]] int xruns() const { return xruns_.load(); }
    [[nodiscard]] std::vector<double> xrun_times_ms() const;
    // Whether an xrun was reported within [from_ms, to_ms] (steady clock),
    // or more than kXrunTimes were.
    [[nodiscard]] bool xrun_between(double from_ms, double to_ms) const;
    static constexpr std::size_t kXrunTimes = 1024;

    // Everything heard so far.
    std::vector<float> take_heard();

private:
    LtcPeer(LtcStream stream, bool loop);
    static int process(jack_nframes_t frames, void* self);
    void note_sent(jack_nframes_t period_frames);

    LtcStream stream_;
    bool loop_;
    std::size_t play_at_ = 0;
    std::size_t next_frame_ = 0;
    std::atomic<bool> playing_{false};
    std::atomic<bool> finished_{false};
    // Written by the process callback only; entries below sent_count_ are final.
    std::vector<Sent> sent_;
    std::atomic<std::size_t> sent_count_{0};
    // The steady clock minus JACK's clock, in milliseconds.
    double steady_minus_jack_ms_ = 0.0;
    std::atomic<int> xruns_{0};
    std::array<double, kXrunTimes> xrun_times_{};
    boost::lockfree::spsc_queue<float> heard_;
    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    jack_port_t* out_ = nullptr;
};

// A locked reference clock that runs with the server's sample clock, from
// 1000 ms at its creation: the dummy backend's periods need not keep pace
// with the monotonic clock on a busy machine, and a real device's clock is
// what a synchronised clock follows.
class JackFrameClock final : public bv_gateway_runtime::RefClock {
public:
    explicit JackFrameClock(const LtcPeer& peer,
                            bv_gateway_core::SourceClock source = {0.0, 0.0, 0,
                                                                   bv_gateway_core::ClockLockState::Locked})
        : peer_(peer), start_frames_(peer.frame_time()), source_(source) {}

    [[nodiscard]] std::optional<double> now_ref_ms() const noexcept override {
        return ms_at(peer_.frame_time());
    }
    // The reference time of a point of the server's sample clock, in frames.
    [[nodiscard]] double ms_at(double frames) const {
        return 1000.0 + (frames - start_frames_) / peer_.sample_rate() * 1000.0;
    }
    [[nodiscard]] bv_gateway_core::SourceClock source_clock() const override { return source_; }
    [[nodiscard]] bool freq_from_seed() const override { return false; }
    void stop() override {}

private:
    const LtcPeer& peer_;
    double start_frames_;
    bv_gateway_core::SourceClock source_;
};

}  // namespace test_support
