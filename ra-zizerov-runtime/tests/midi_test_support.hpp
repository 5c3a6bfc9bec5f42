#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <thread>

#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "bv_gateway_runtime/midi/fake_port_layer.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "midi/platform_layers.hpp"
#include "common_test_support/eventually.hpp"

namespace test_support {

// Under ThreadSanitizer the tests on a real JACK server are skipped: JACK
// orders its clients' cycles, and the port buffers they share, with its own
// futexes in shared memory, which the sanitizer cannot see, so it reports
// every hand-over between two clients as a race.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kJackUnderThreadSanitizer = true;
#else
inline constexpr bool kJackUnderThreadSanitizer = false;
#endif

// Why the program's MIDI cannot be tested on a private JACK server here, if it
// cannot: under ThreadSanitizer, or where an ALSA sequencer would be preferred.
inline std::optional<const char*> program_on_jack_unavailable() {
    if (kJackUnderThreadSanitizer) return "JACK's own synchronisation is invisible to ThreadSanitizer";
    if (bv_gateway_runtime::midi::port_layer::alsa_sequencer_present())
        return "this machine has an ALSA sequencer, which the program prefers to JACK";
    return std::nullopt;
}

// A reference clock that reads what the test sets (none: no time yet).
class SetClock final : public bv_gateway_runtime::RefClock {
public:
    explicit SetClock(std::optional<double> now) { set(now); }
    void set(std::optional<double> now) {
        has_.store(now.has_value());
        now_.store(now.value_or(0.0));
    }
    void advance(double ms) { now_.store(now_.load() + ms); }
    [[nodiscard]] std::optional<double> now_ref_ms() const noexcept override {
        if (!has_.load()) return std::nullopt;
        return now_.load();
    }
    [[nodiscard]] bv_gateway_core::SourceClock source_clock() const override { return {}; }
    [[nodiscard]] bool freq_from_seed() const override { return false; }
    void stop() override {}

private:
    std::atomic<bool> has_{false};
    std::atomic<double> now_{0.0};
};

// An input port's receiver that counts the messages handed over to it, on
// the steady clock.
class CountingReceiver final : public bv_gateway_runtime::midi::port_layer::InputReceiver {
public:
    [[nodiscard]] std::optional<double> now_ms() const override {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void message(std::span<const std::uint8_t>, double) override { messages.fetch_add(1); }
    void heard(double, double) override {}
    void unheard(double, double) override {}

    std::atomic<int> messages{0};
};

// The MIDI entry points on an in-memory platform with a watcher of its own.
struct FakeMidi {
    bv_gateway_runtime::midi::port_layer::FakePortLayer layer;
    bv_gateway_runtime::midi::setup_watch::SetupWatcher watcher{layer, std::chrono::seconds(5)};
    bv_gateway_runtime::midi::MidiSystem system{layer, watcher};
};

}  // namespace test_support
