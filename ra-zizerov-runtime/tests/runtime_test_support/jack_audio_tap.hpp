#pragma once

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

// A plain JACK client for tests that records what one audio output port
// plays, sample for sample, together with the timing of every process cycle:
// the monotonic instant the cycle ran and the server's frame time. The
// recording shows what went over a connection independently of the program
// that played or heard it, and the cycle timing shows how far the server's
// sample clock fell behind real time (the dummy backend loses the time its
// own thread was stalled).
//
// Everything is allocated up front; the process callback only copies.
class JackAudioTap {
public:
    struct Cycle {
        std::int64_t monotonic_ns;  // when the cycle's process callback ran
        jack_nframes_t frame_time;  // the server's frame time at the start of the cycle
        jack_nframes_t frames;      // samples in the cycle
    };

    JackAudioTap(const std::string& name, std::chrono::seconds capacity) {
        jack_status_t status{};
        client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
        if (!client_) throw std::runtime_error("the audio tap could not reach the JACK server");
        sample_rate_ = jack_get_sample_rate(client_);
        samples_.resize(static_cast<std::size_t>(sample_rate_) * static_cast<std::size_t>(capacity.count()));
        cycles_.resize(samples_.size() / std::max<jack_nframes_t>(jack_get_buffer_size(client_), 1) + 1);
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, process, this);
        if (!in_ || jack_activate(client_) != 0) {
            jack_client_close(client_);
            throw std::runtime_error("the audio tap could not start");
        }
        port_name_ = jack_port_name(in_);
    }
    ~JackAudioTap() {
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    JackAudioTap(const JackAudioTap&) = delete;
    JackAudioTap& operator=(const JackAudioTap&) = delete;

    [[nodiscard]] const std::string& in_port() const { return port_name_; }
    [[nodiscard]] double sample_rate() const { return sample_rate_; }

    // Records `source` from now on; false when it cannot be connected.
    bool listen_to(const std::string& source) {
        const int connected = jack_connect(client_, source.c_str(), port_name_.c_str());
        return connected == 0 || connected == EEXIST;
    }

    // The ports connected to `port` (another client's) now.
    [[nodiscard]] std::vector<std::string> connections_of(const std::string& port) const {
        std::vector<std::string> names;
        const jack_port_t* found = jack_port_by_name(client_, port.c_str());
        if (found == nullptr) return names;
        const char** connected = jack_port_get_all_connections(client_, found);
        for (const char** name = connected; name != nullptr && *name != nullptr; ++name)
            names.emplace_back(*name);
        jack_free(static_cast<void*>(connected));
        return names;
    }

    // Ends the recording; what was recorded stays readable.
    void stop() {
        stopped_at_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count(),
                             std::memory_order_relaxed);
        stopped_.store(true, std::memory_order_release);
    }

    [[nodiscard]] std::vector<float> samples() const {
        const auto count = sample_count_.load(std::memory_order_acquire);
        return {samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count)};
    }
    // Stretches of the recording that may not hold what was played: silence
    // where this client missed the cycles that carried them, or samples taken
    // a period late. (first sample, length)
    struct Hole {
        std::size_t at;
        std::size_t length;
    };
    [[nodiscard]] std::vector<Hole> holes() const {
        const auto count = hole_count_.load(std::memory_order_acquire);
        return {holes_.begin(), holes_.begin() + static_cast<std::ptrdiff_t>(count)};
    }
    [[nodiscard]] std::vector<Cycle> cycles() const {
        const auto count = cycle_count_.load(std::memory_order_acquire);
        return {cycles_.begin(), cycles_.begin() + static_cast<std::ptrdiff_t>(count)};
    }

    // How far the server's sample clock wandered from real time among the
    // cycles that ran within [from, to): the largest minus the smallest lag
    // of the sample clock behind the monotonic clock, in ms. Time the server
    // lost (a stall) and time it made up (cycles run back to back) both
    // count. A sample clock that keeps real time wanders 0.
    [[nodiscard]] double wander_ms(std::chrono::steady_clock::time_point from,
                                   std::chrono::steady_clock::time_point to) const {
        const auto ns = [](auto instant) {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
        };
        std::optional<Cycle> first;
        double lowest = 0.0;
        double highest = 0.0;
        std::int64_t last_ns = 0;
        for (const Cycle& cycle : cycles()) {
            if (cycle.monotonic_ns < ns(from) || cycle.monotonic_ns >= ns(to)) continue;
            if (!first) first = cycle;
            last_ns = cycle.monotonic_ns;
            const double real_ms = static_cast<double>(cycle.monotonic_ns - first->monotonic_ns) / 1e6;
            const double sample_ms =
                static_cast<double>(static_cast<jack_nframes_t>(cycle.frame_time - first->frame_time)) /
                sample_rate_ * 1000.0;
            lowest = std::min(lowest, real_ms - sample_ms);
            highest = std::max(highest, real_ms - sample_ms);
        }
        // Cycles that do not cover the window up to the tap's stop (the table
        // filled up, or the server stopped calling the tap) cannot show it
        // steady.
        constexpr std::int64_t kEdgeNs = 100'000'000;
        const std::int64_t end_ns = std::min(ns(to), stopped_at_ns_.load(std::memory_order_relaxed));
        if (!first || first->monotonic_ns > ns(from) + kEdgeNs || last_ns < end_ns - kEdgeNs)
            return std::numeric_limits<double>::infinity();
        return highest - lowest;
    }

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto& self = *static_cast<JackAudioTap*>(arg);
        if (self.stopped_.load(std::memory_order_acquire)) return 0;
        const auto cycle = self.cycle_count_.load(std::memory_order_relaxed);
        if (cycle < self.cycles_.size()) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            self.cycles_[cycle] = {std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                                   jack_last_frame_time(self.client_), frames};
            self.cycle_count_.store(cycle + 1, std::memory_order_release);
        }
        const jack_nframes_t frame_time = jack_last_frame_time(self.client_);
        auto at = self.sample_count_.load(std::memory_order_relaxed);
        // Cycles this client missed (it was late and the server went on)
        // leave silence in the recording, and their place is noted.
        if (self.next_frame_time_) {
            const auto missed = static_cast<jack_nframes_t>(frame_time - *self.next_frame_time_);
            if (missed > 0 && missed < self.samples_.size() - at) {
                self.note_hole(at, missed);
                at += missed;  // the samples are zero already
            }
        }
        self.next_frame_time_ = frame_time + frames;
        // Running a whole period late, the port may already hold the next
        // cycle's samples: the stretch is recorded but marked as unsure.
        if (jack_frames_since_cycle_start(self.client_) >= frames) self.note_hole(at, frames);
        const auto* in = static_cast<const float*>(jack_port_get_buffer(self.in_, frames));
        const std::size_t n = std::min<std::size_t>(frames, self.samples_.size() - at);
        std::copy(in, in + n, self.samples_.begin() + static_cast<std::ptrdiff_t>(at));
        self.sample_count_.store(at + n, std::memory_order_release);
        return 0;
    }

    void note_hole(std::size_t at, std::size_t length) {
        const auto hole = hole_count_.load(std::memory_order_relaxed);
        if (hole >= holes_.size()) return;
        holes_[hole] = {at, length};
        hole_count_.store(hole + 1, std::memory_order_release);
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    std::string port_name_;
    double sample_rate_ = 48000.0;
    std::vector<float> samples_;
    std::vector<Cycle> cycles_;
    std::vector<Hole> holes_ = std::vector<Hole>(1024);
    std::optional<jack_nframes_t> next_frame_time_;  // the process callback's own
    std::atomic<std::size_t> hole_count_{0};
    std::atomic<std::size_t> sample_count_{0};
    std::atomic<std::size_t> cycle_count_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<std::int64_t> stopped_at_ns_{std::numeric_limits<std::int64_t>::max()};
};

}  // namespace test_support
