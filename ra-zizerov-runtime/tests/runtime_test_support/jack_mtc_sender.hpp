#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brenovalt_mtc/qf.hpp"
#include "brenovalt_mtc/timecode.hpp"

namespace test_support {

// Whether this process may run a thread at real-time priority.
inline bool realtime_scheduling_granted() {
    bool granted = false;
    std::thread probe([&granted] {
        sched_param param{};
        param.sched_priority = 1;
        granted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    });
    probe.join();
    return granted;
}

// A steady MTC sender on JACK, independent of the bridge's port layer: a
// thread at real-time priority (when the system grants it) paces the quarter
// frames on the monotonic clock and hands each to the client's process
// callback, which writes everything handed over since its last cycle at the
// start of its cycle, as common MIDI senders on JACK do. It notes the send
// time of every piece and, for every cycle, JACK's wake-up against its own
// estimate of the cycle's start, which shows how far a busy server departs
// from its frame clock.
class JackMtcSender {
public:
    struct CycleTiming {
        jack_time_t woke_usecs;
        jack_time_t estimated_usecs;  // jack_frames_to_time of the cycle's first frame
    };

    JackMtcSender(const std::string& client_name, const std::string& port_name) {
        jack_status_t status{};
        client_ = jack_client_open(client_name.c_str(), JackNoStartServer, &status);
        if (!client_) throw std::runtime_error("the MTC sender could not reach the JACK server");
        port_ = jack_port_register(client_, port_name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        ring_ = jack_ringbuffer_create(1 << 14);
        jack_set_process_callback(client_, process, this);
        if (!port_ || !ring_ || jack_activate(client_) != 0)
            throw std::runtime_error("the MTC sender could not start");
        name_ = jack_port_name(port_);
    }
    ~JackMtcSender() {
        halt();
        jack_deactivate(client_);
        jack_client_close(client_);
        jack_ringbuffer_free(ring_);
    }
    JackMtcSender(const JackMtcSender&) = delete;
    JackMtcSender& operator=(const JackMtcSender&) = delete;

    [[nodiscard]] const std::string& port_name() const { return name_; }

    // Starts sending from `start`, one quarter frame every quarter of a frame.
    // False when the sending thread runs without real-time priority.
    bool start(brenovalt_mtc::Timecode start_at) {
        thread_ = std::thread([this, start_at] { run(start_at); });
        sched_param param{};
        param.sched_priority = 40;
        realtime_ = pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &param) == 0;
        started_.store(true, std::memory_order_release);
        return realtime_;
    }

    // Stops sending and waits for the thread.
    void halt() {
        halted_.store(true);
        started_.store(true, std::memory_order_release);
        if (thread_.joinable()) thread_.join();
    }

    // The monotonic time, in ms, at which each piece sent so far was handed
    // to the process callback.
    [[nodiscard]] std::vector<double> sent_ms() const {
        const auto count = sent_count_.load(std::memory_order_acquire);
        return {sent_ms_.begin(), sent_ms_.begin() + static_cast<std::ptrdiff_t>(count)};
    }
    [[nodiscard]] std::vector<CycleTiming> cycles() const {
        const auto count = cycle_count_.load(std::memory_order_acquire);
        return {cycles_.begin(), cycles_.begin() + static_cast<std::ptrdiff_t>(count)};
    }

private:
    static constexpr std::size_t kSlots = 1 << 16;

    static double monotonic_ms() {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
    }

    void run(brenovalt_mtc::Timecode start_at) {
        while (!started_.load(std::memory_order_acquire))
            std::this_thread::yield();
        brenovalt_mtc::QfEncoder encoder{start_at, 0};
        const auto quarter_ns =
            static_cast<std::int64_t>(250'000'000.0 / brenovalt_mtc::real_fps(start_at.rate));
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!halted_.load(std::memory_order_relaxed)) {
            const std::array<std::uint8_t, 2> message{0xF1, encoder.next()};
            // Noted before it is handed over, so that no cycle can carry it earlier.
            const double sent_at = monotonic_ms();
            if (jack_ringbuffer_write_space(ring_) >= message.size()) {
                jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(message.data()), message.size());
                const auto index = sent_count_.load(std::memory_order_relaxed);
                if (index < kSlots) {
                    sent_ms_[index] = sent_at;
                    sent_count_.store(index + 1, std::memory_order_release);
                }
            }
            next.tv_nsec += quarter_ns;
            while (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    }

    static int process(jack_nframes_t frames, void* arg) {
        auto& self = *static_cast<JackMtcSender*>(arg);
        const auto cycle = self.cycle_count_.load(std::memory_order_relaxed);
        if (cycle < kSlots) {
            self.cycles_[cycle] = {jack_get_time(),
                                   jack_frames_to_time(self.client_, jack_last_frame_time(self.client_))};
            self.cycle_count_.store(cycle + 1, std::memory_order_release);
        }
        void* buffer = jack_port_get_buffer(self.port_, frames);
        jack_midi_clear_buffer(buffer);
        std::array<char, 2> message{};
        while (jack_ringbuffer_read_space(self.ring_) >= message.size()) {
            jack_ringbuffer_read(self.ring_, message.data(), message.size());
            jack_midi_event_write(buffer, 0, reinterpret_cast<const jack_midi_data_t*>(message.data()),
                                  message.size());
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    jack_ringbuffer_t* ring_ = nullptr;
    std::string name_;
    bool realtime_ = false;
    std::atomic<bool> started_{false};
    std::atomic<bool> halted_{false};
    std::thread thread_;
    std::vector<double> sent_ms_ = std::vector<double>(kSlots);
    std::atomic<std::size_t> sent_count_{0};
    std::vector<CycleTiming> cycles_ = std::vector<CycleTiming>(kSlots);
    std::atomic<std::size_t> cycle_count_{0};
};

}  // namespace test_support
