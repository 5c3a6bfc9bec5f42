/*
 * Renders LTC test signals through libltc and plays them, or any looped signal, through a JACK
 * client that also records what it hears. Rendering notes the sample at which each LTC frame
 * begins; the process callback turns those positions into send times as the samples go out. The
 * callback and the test thread share no lock: the callback fills preallocated storage and
 * publishes it through atomic counters, and heard samples cross in a lock-free queue. A one-shot
 * stream stays silent until play() is called, while a loop sounds from activation.
 */
#include "runtime_test_support/ltc_peer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "libltc_audio.hpp"

namespace test_support {
namespace {

double steady_now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The steady clock minus JACK's clock, from the reading taken between the
// closest pair of steady clock readings.
double steady_minus_jack_ms() {
    // Reading jack_get_time between two steady readings bounds the error to half their distance:
    // 10.000 and 10.004 ms around it leave at most 0.002 ms. Twenty tries make it likely that one
    // runs without being preempted.
    double best_width = std::numeric_limits<double>::infinity();
    double offset = 0.0;
    for (int k = 0; k < 20; ++k) {
        const double before = steady_now_ms();
        const double jack = static_cast<double>(jack_get_time()) / 1000.0;
        const double after = steady_now_ms();
        if (after - before < best_width) {
            best_width = after - before;
            offset = (before + after) / 2.0 - jack;
        }
    }
    return offset;
}

}  // namespace

LtcStream render_ltc_script(const std::vector<LtcScriptPart>& script, double fps, double sample_rate) {
    LtcStream stream;
    ltc_test::EncoderPtr encoder;
    for (const auto& part : script) {
        if (!part.start) {
            // Dropping the encoder makes the next timed part start a fresh signal after the
            // silence. Half a second at 48000 Hz appends 24000 zero samples and no frame entry.
            encoder.reset();
            stream.samples.resize(
                stream.samples.size() + static_cast<std::size_t>(std::lround(part.seconds * sample_rate)),
                0.0f);
            continue;
        }
        if (!encoder) {
            encoder.reset(ltc_encoder_create(sample_rate, fps, ltc_test::tv_standard_for(fps), 0));
            if (!encoder) return {};
            ltc_encoder_set_volume(encoder.get(), -3.0);
            ltc_encoder_set_filter(encoder.get(), 40.0);
        }
        // The same encoder goes on across a jump, so the signal has no break.
        SMPTETimecode start = *part.start;
        // libltc takes a non-const pointer, hence the local copy of the script's timecode.
        ltc_encoder_set_timecode(encoder.get(), &start);
        // Only whole frames are encoded, so a part's length is rounded: 0.5 s at 25 fps is 12.5
        // frames and gives 13.
        const long frames = std::lround(part.seconds * fps);
        for (long i = 0; i < frames; ++i) {
            // Taken before encoding, while the sample count is still the index at which this
            // frame's first sample will land.
            LtcStream::Frame frame{stream.samples.size(), {}};
            ltc_encoder_get_timecode(encoder.get(), &frame.timecode);
            stream.frames.push_back(frame);
            ltc_encoder_encode_frame(encoder.get());
            ltcsnd_sample_t* buffer = nullptr;
            // The flush argument of 1 empties the encoder's buffer, so the next frame's samples do
            // not follow this one's again.
            const int count = ltc_encoder_get_bufferptr(encoder.get(), &buffer, 1);
            // libltc's samples are unsigned 8-bit around 128: 128 becomes 0.0 and 255 becomes 1.0.
            for (int s = 0; s < count; ++s)
                stream.samples.push_back((static_cast<float>(buffer[s]) - 128.0f) / 127.0f);
            ltc_encoder_inc_timecode(encoder.get());
        }
    }
    return stream;
}

LtcPeer::LtcPeer(std::vector<float> loop) : LtcPeer(LtcStream{std::move(loop), {}}, true) {}

LtcPeer::LtcPeer(LtcStream once) : LtcPeer(std::move(once), false) {}

// sent_ gets one slot per stream frame here, so the process callback never has to allocate. On any
// failure client_ ends up null, which is what open() reports and what the destructor checks.
LtcPeer::LtcPeer(LtcStream stream, bool loop)
    : stream_(std::move(stream)), loop_(loop), playing_(loop), sent_(stream_.frames.size()), heard_(1 << 22) {
    jack_status_t status{};
    client_ = jack_client_open("ltc-peer", JackNoStartServer, &status);
    if (client_ == nullptr) return;
    steady_minus_jack_ms_ = steady_minus_jack_ms();
    in_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (in_ == nullptr || out_ == nullptr) {
        // Not open: the callback would find no ports.
        jack_client_close(client_);
        client_ = nullptr;
        return;
    }
    // Both callbacks are registered before activation, since JACK accepts them only on an inactive
    // client.
    jack_set_process_callback(client_, &LtcPeer::process, this);
    jack_set_xrun_callback(
        client_,
        [](void* self) {
            auto& peer = *static_cast<LtcPeer*>(self);
            const double now = steady_now_ms();
            // The count goes on past kXrunTimes though no more times are stored; xrun_between
            // relies on that to notice the overflow.
            const auto index = static_cast<std::size_t>(peer.xruns_.load());
            if (index < kXrunTimes) peer.xrun_times_[index] = now;
            peer.xruns_.fetch_add(1);  // publishes the time written above
            return 0;
        },
        this);
    if (jack_activate(client_) != 0) {
        jack_client_close(client_);
        client_ = nullptr;
    }
}

LtcPeer::~LtcPeer() {
    if (client_ == nullptr) return;
    // Deactivating first stops the process callback before the members it uses are destroyed.
    jack_deactivate(client_);
    jack_client_close(client_);
}

// JACK treats the fragment as a regular expression. The result is true if at least one connection
// was made in either direction.
bool LtcPeer::connect_to_ports_matching(const char* fragment) {
    const auto ours_or_system = [](const char* port) {
        return std::strncmp(port, "ltc-peer:", 9) == 0 || std::strncmp(port, "system:", 7) == 0;
    };
    bool any = false;
    const char** outputs = jack_get_ports(client_, fragment, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    for (int i = 0; outputs != nullptr && outputs[i] != nullptr; ++i) {
        if (ours_or_system(outputs[i])) continue;
        any |= jack_connect(client_, outputs[i], jack_port_name(in_)) == 0;
        break;  // the first channel only
    }
    jack_free(outputs);
    const char** inputs = jack_get_ports(client_, fragment, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
    for (int i = 0; inputs != nullptr && inputs[i] != nullptr; ++i) {
        if (ours_or_system(inputs[i])) continue;
        any |= jack_connect(client_, jack_port_name(out_), inputs[i]) == 0;
    }
    jack_free(inputs);
    return any;
}

std::vector<LtcPeer::Sent> LtcPeer::sent() const {
    // The acquire pairs with the release in note_sent, so every entry below the count is
    // completely written.
    const std::size_t count = sent_count_.load(std::memory_order_acquire);
    return {sent_.begin(), sent_.begin() + static_cast<std::ptrdiff_t>(count)};
}

std::vector<double> LtcPeer::xrun_times_ms() const {
    const auto count = std::min(static_cast<std::size_t>(xruns_.load()), kXrunTimes);
    return {xrun_times_.begin(), xrun_times_.begin() + static_cast<std::ptrdiff_t>(count)};
}

bool LtcPeer::xrun_between(double from_ms, double to_ms) const {
    // Times beyond the array are lost, so an xrun inside the interval can no longer be ruled out.
    if (static_cast<std::size_t>(xruns_.load()) > kXrunTimes) return true;
    const auto times = xrun_times_ms();
    return std::any_of(times.begin(), times.end(), [&](double t) { return t >= from_ms && t <= to_ms; });
}

// Removes what it returns, so a second call yields only samples heard since the first.
std::vector<float> LtcPeer::take_heard() {
    std::vector<float> out;
    float s = 0.0f;
    while (heard_.pop(s))
        out.push_back(s);
    return out;
}

int LtcPeer::process(jack_nframes_t frames, void* self) {
    auto& peer = *static_cast<LtcPeer*>(self);
    const auto* in = static_cast<const float*>(jack_port_get_buffer(peer.in_, frames));
    // Input is queued in every mode, even before play(). The queue holds 1 << 22 samples, about 87
    // s at 48000 Hz; what does not fit is dropped.
    peer.heard_.push(in, frames);
    auto* out = static_cast<float*>(jack_port_get_buffer(peer.out_, frames));
    const auto& samples = peer.stream_.samples;
    if (!peer.playing_.load(std::memory_order_acquire) || samples.empty()) {
        std::fill(out, out + frames, 0.0f);
        return 0;
    }
    if (peer.loop_) {
        for (jack_nframes_t i = 0; i < frames; ++i) {
            out[i] = samples[peer.play_at_];
            peer.play_at_ = (peer.play_at_ + 1) % samples.size();
        }
        return 0;
    }
    // Must come before the copy loop, because it measures frame positions from play_at_ as it
    // stood at the period's start.
    peer.note_sent(frames);
    for (jack_nframes_t i = 0; i < frames; ++i) {
        out[i] = peer.play_at_ < samples.size() ? samples[peer.play_at_] : 0.0f;
        // The comparison adds 1 or 0, so play_at_ stops at the stream's end and the rest of the
        // period is silence.
        peer.play_at_ += peer.play_at_ < samples.size();
    }
    if (peer.play_at_ >= samples.size()) peer.finished_.store(true, std::memory_order_release);
    return 0;
}

void LtcPeer::note_sent(jack_nframes_t period_frames) {
    jack_nframes_t current_frames = 0;
    jack_time_t current_usecs = 0;
    jack_time_t next_usecs = 0;
    float period_usecs = 0.0f;
    // Without usable cycle times, the period is taken to start now and to last its nominal length,
    // e.g. 1024 frames at 48000 Hz as 21333 microseconds.
    if (jack_get_cycle_times(client_, &current_frames, &current_usecs, &next_usecs, &period_usecs) != 0 ||
        next_usecs <= current_usecs) {
        current_frames = jack_last_frame_time(client_);
        current_usecs = jack_get_time();
        next_usecs = current_usecs + static_cast<jack_time_t>(period_frames * 1e6 / sample_rate());
    }
    const double usecs_per_sample =
        static_cast<double>(next_usecs - current_usecs) / static_cast<double>(period_frames);
    const auto& frames = stream_.frames;
    std::size_t count = next_frame_;
    // Takes the frames that begin within this period. With play_at_ at 2048 and 1024 frames, one
    // beginning at 2500 has offset 452, about 9.4 ms into the period at 48000 Hz. Earlier frames
    // were taken in earlier periods, so the unsigned subtraction cannot wrap.
    while (count < frames.size() && frames[count].first_sample < play_at_ + period_frames) {
        const double offset = static_cast<double>(frames[count].first_sample - play_at_);
        sent_[count] = {count, static_cast<double>(current_frames) + offset,
                        steady_minus_jack_ms_ +
                            (static_cast<double>(current_usecs) + offset * usecs_per_sample) / 1000.0};
        ++count;
    }
    next_frame_ = count;
    // Published after the entries are written, so sent() can copy them while the callback runs on.
    sent_count_.store(count, std::memory_order_release);
}

}  // namespace test_support
