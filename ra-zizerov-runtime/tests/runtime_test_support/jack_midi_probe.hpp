#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

// A plain JACK client for tests, independent of the bridge's port layer: its
// input port "in" stamps every event with its own frame time; its output
// port "out" writes a prepared burst at given frame offsets of one cycle. It
// also notes the timing of every cycle it ran, which maps frames to JACK's
// clock and shows the cycles the server lost.
class JackMidiProbe {
public:
    struct Captured {
        jack_nframes_t frame;   // cycle start + the event's offset
        jack_nframes_t offset;  // within its cycle
        std::vector<std::uint8_t> bytes;
        // The probe's process cycle it came in, counted from 0: while a
        // server catches up after a stall, JACK may give two cycles one start.
        std::size_t cycle = 0;
    };
    struct Timed {
        jack_nframes_t offset;
        std::vector<std::uint8_t> bytes;
    };
    // One process cycle as JACK's clock places it: its frames stand for the
    // instants [usecs, next_usecs).
    struct Cycle {
        jack_nframes_t frame;
        jack_nframes_t frames;
        jack_time_t usecs;
        jack_time_t next_usecs;
        jack_time_t ran_usecs;  // when the callback ran (JACK's clock may disagree after a stall)
    };

    explicit JackMidiProbe(const std::string& name) {
        jack_status_t status{};
        client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
        if (!client_) throw std::runtime_error("the probe could not reach the JACK server");
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, process, this);
        if (!in_ || !out_ || jack_activate(client_) != 0)
            throw std::runtime_error("the probe could not start");
        name_ = jack_get_client_name(client_);
    }
    ~JackMidiProbe() {
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    JackMidiProbe(const JackMidiProbe&) = delete;
    JackMidiProbe& operator=(const JackMidiProbe&) = delete;

    [[nodiscard]] std::string in_port() const { return name_ + ":in"; }
    [[nodiscard]] std::string out_port() const { return name_ + ":out"; }
    // Connects the first MIDI output port whose name matches `pattern` (a
    // regular expression, as JACK takes it) to "in"; false when there is none
    // or the connection is refused.
    bool listen_to_port_matching(const char* pattern) {
        const char** ports = jack_get_ports(client_, pattern, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
        if (ports == nullptr) return false;
        const int connected = ports[0] != nullptr ? jack_connect(client_, ports[0], in_port().c_str()) : -1;
        jack_free(static_cast<void*>(ports));
        return connected == 0 || connected == EEXIST;
    }

    [[nodiscard]] double sample_rate() const { return jack_get_sample_rate(client_); }
    [[nodiscard]] jack_nframes_t period() const { return jack_get_buffer_size(client_); }

    // Events captured so far, in arrival order.
    [[nodiscard]] std::vector<Captured> captured() const {
        std::vector<Captured> out;
        const auto count = count_.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < count; ++i) {
            const auto& slot = slots_[i];
            out.push_back({slot.frame, slot.offset,
                           std::vector<std::uint8_t>(slot.bytes.begin(), slot.bytes.begin() + slot.size), slot.cycle});
        }
        return out;
    }

    // The cycles run so far, in order.
    [[nodiscard]] std::vector<Cycle> cycles() const {
        const auto count = cycle_count_.load(std::memory_order_acquire);
        return {cycles_.begin(), cycles_.begin() + static_cast<std::ptrdiff_t>(count)};
    }

    // Writes these events in the next cycle; false while an earlier burst is pending.
    bool send_burst(std::vector<Timed> events) {
        if (burst_ready_.load(std::memory_order_acquire)) return false;
        burst_ = std::move(events);
        burst_ready_.store(true, std::memory_order_release);
        return true;
    }
    [[nodiscard]] bool burst_sent() const { return !burst_ready_.load(std::memory_order_acquire); }

private:
    struct Slot {
        jack_nframes_t frame = 0;
        jack_nframes_t offset = 0;
        std::size_t size = 0;
        std::array<std::uint8_t, 16> bytes{};
        std::size_t cycle = 0;
    };
    static constexpr std::size_t kSlots = 1 << 16;

    static int process(jack_nframes_t frames, void* arg) {
        auto& self = *static_cast<JackMidiProbe*>(arg);
        const auto call = self.calls_++;
        const auto cycle_start = jack_last_frame_time(self.client_);
        const auto cycle = self.cycle_count_.load(std::memory_order_relaxed);
        Cycle timing{cycle_start, frames, 0, 0, jack_get_time()};
        float period_usecs = 0.0f;
        if (cycle < self.cycles_.size() &&
            jack_get_cycle_times(self.client_, &timing.frame, &timing.usecs, &timing.next_usecs,
                                 &period_usecs) == 0) {
            self.cycles_[cycle] = timing;
            self.cycle_count_.store(cycle + 1, std::memory_order_release);
        }
        void* in = jack_port_get_buffer(self.in_, frames);
        const auto count = jack_midi_get_event_count(in);
        for (std::uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, in, i) != 0) continue;
            const auto index = self.count_.load(std::memory_order_relaxed);
            if (index >= kSlots) break;
            auto& slot = self.slots_[index];
            slot.frame = cycle_start + event.time;
            slot.offset = event.time;
            slot.cycle = call;
            slot.size = std::min<std::size_t>(event.size, slot.bytes.size());
            std::copy(event.buffer, event.buffer + slot.size, slot.bytes.begin());
            self.count_.store(index + 1, std::memory_order_release);
        }
        void* out = jack_port_get_buffer(self.out_, frames);
        jack_midi_clear_buffer(out);
        if (self.burst_ready_.load(std::memory_order_acquire)) {
            for (const auto& event : self.burst_) {
                jack_midi_event_write(out, event.offset, event.bytes.data(), event.bytes.size());
            }
            self.burst_ready_.store(false, std::memory_order_release);
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    jack_port_t* out_ = nullptr;
    std::string name_;
    std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
    std::atomic<std::size_t> count_{0};
    std::vector<Cycle> cycles_ = std::vector<Cycle>(kSlots);
    std::atomic<std::size_t> cycle_count_{0};
    std::size_t calls_ = 0;  // the process callback's alone
    std::vector<Timed> burst_;
    std::atomic<bool> burst_ready_{false};
};

}  // namespace test_support
