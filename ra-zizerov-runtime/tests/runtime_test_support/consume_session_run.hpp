#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_runtime/consume/consume_config.hpp"
#include "bv_gateway_runtime/consume/observation.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "bv_gateway_runtime/support/executor.hpp"
#include "runtime_test_support/output_session_run.hpp"

namespace test_support {

// A consume session run as the configured session runs it, on its own
// executor and thread, taking MTC from an in-memory MIDI channel that the
// test feeds.
class ConsumeSessionRun {
public:
    enum class Input { Mtc, Ltc };

    ConsumeSessionRun(bv_gateway_runtime::consume::ConsumeConfig config, std::shared_ptr<TestClock> clock);
    // The same on an input the test opened itself, on any clock, with an
    // engine tuned for MTC or for LTC; send() then does nothing.
    ConsumeSessionRun(bv_gateway_runtime::consume::ConsumeConfig config,
                      std::shared_ptr<bv_gateway_runtime::RefClock> clock,
                      bv_gateway_runtime::consume::ObsSource source, Input input = Input::Mtc);
    ~ConsumeSessionRun();
    ConsumeSessionRun(const ConsumeSessionRun&) = delete;
    ConsumeSessionRun& operator=(const ConsumeSessionRun&) = delete;

    // Sets the stop flag and waits (at most 20 s) for the session to return;
    // false when it did not.
    bool stop();

    // Offers one MIDI message stamped with the clock's time now; gives that
    // stamp (none when the clock has no time or the input is closed).
    std::optional<double> send(std::vector<std::uint8_t> bytes);
    // The input goes away: the channel closes once drained.
    void close_input();

    [[nodiscard]] const bv_gateway_runtime::RefClock& clock() const { return *clock_; }
    [[nodiscard]] const bv_gateway_runtime::SharedInputEngine& engine() const { return engine_; }

private:
    void start(bv_gateway_runtime::consume::ConsumeConfig config,
               bv_gateway_runtime::consume::ObsSource source, Input input);

    std::shared_ptr<bv_gateway_runtime::RefClock> clock_;
    bv_gateway_runtime::SharedInputEngine engine_;
    std::mutex sender_mutex_;
    std::optional<bv_gateway_runtime::midi::MidiInChannel::Sender> sender_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> returned_;
    std::future<void> returned_future_ = returned_.get_future();
    bool joined_ = false;
    bv_gateway_runtime::Executor executor_{bv_gateway_runtime::Executor::Options{2, 1}};
    std::thread session_thread_;
};

// The monotonic clock in ms as the reference time (CLOCK_MONOTONIC, as a
// peer's time.monotonic() reads it), always locked.
class MonotonicClock final : public bv_gateway_runtime::RefClock {
public:
    [[nodiscard]] std::optional<double> now_ref_ms() const noexcept override {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    [[nodiscard]] bv_gateway_core::SourceClock source_clock() const override {
        return {0.0, 0.0, 0, bv_gateway_core::ClockLockState::Locked};
    }
    [[nodiscard]] bool freq_from_seed() const override { return false; }
    void stop() override {}
};

// Sends a running MTC quarter-frame stream into a consume session from a
// thread of its own, one piece every quarter of a frame, and notes the stamp
// each cycle's piece 0 went out with.
class MtcFeeder {
public:
    struct Cycle {
        double piece0_ref_ms;
        brenovalt_mtc::Timecode timecode;
    };

    MtcFeeder(ConsumeSessionRun& run, brenovalt_mtc::Timecode start);
    ~MtcFeeder();
    MtcFeeder(const MtcFeeder&) = delete;
    MtcFeeder& operator=(const MtcFeeder&) = delete;

    // Stops sending (the stream goes silent) and waits for the thread.
    void halt();
    // From the next cycle on, the stream carries this timecode.
    void jump_to(brenovalt_mtc::Timecode timecode);

    [[nodiscard]] std::vector<Cycle> cycles() const;

private:
    ConsumeSessionRun& run_;
    mutable std::mutex mutex_;
    std::vector<Cycle> cycles_;
    std::optional<brenovalt_mtc::Timecode> jump_;
    std::atomic<bool> halted_{false};
    std::thread thread_;
};

}  // namespace test_support
