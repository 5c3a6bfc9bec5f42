#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "bv_gateway_runtime/session/output_session.hpp"
#include "bv_gateway_runtime/support/executor.hpp"

namespace test_support {

// A reference clock whose time and quality the test sets: the time runs
// with the monotonic clock from a start value (or there is none), and the
// quality is what was last set.
class TestClock final : public bv_gateway_runtime::RefClock {
public:
    explicit TestClock(std::optional<double> start_ms = 1'000'000.0);

    [[nodiscard]] std::optional<double> now_ref_ms() const noexcept override;
    [[nodiscard]] bv_gateway_core::SourceClock source_clock() const override;
    [[nodiscard]] bool freq_from_seed() const override { return false; }
    void stop() override {}

    void set_quality(const bv_gateway_core::SourceClock& quality);

    // The monotonic clock, in seconds as the test peers stamp their events,
    // at which this clock reads `ref_ms`.
    [[nodiscard]] double monotonic_s_at(double ref_ms) const;

private:
    std::optional<double> start_ms_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    mutable std::mutex mutex_;
    bv_gateway_core::SourceClock quality_{0.0, 0.0, 0, bv_gateway_core::ClockLockState::Locked};
};

// The output session running as the configured session runs it: on the
// main io_context of its own executor, driven by a thread of its own, with a
// stand-in for the MIDI emitter that pops the engine's due events every 5 ms
// (so that armed shows start rolling and segments end).
class OutputSessionRun {
public:
    explicit OutputSessionRun(bv_gateway_runtime::session::SessionConfig settings,
                              std::shared_ptr<TestClock> clock = std::make_shared<TestClock>());
    ~OutputSessionRun();
    OutputSessionRun(const OutputSessionRun&) = delete;
    OutputSessionRun& operator=(const OutputSessionRun&) = delete;

    // Sets the stop flag and waits (at most 20 s) for the session to return;
    // the time it took, or none when it did not return.
    std::optional<std::chrono::milliseconds> stop();

    [[nodiscard]] const bv_gateway_runtime::SharedEngine& engine() const { return engine_; }
    [[nodiscard]] TestClock& clock() const { return *clock_; }
    void set_send_failures(std::uint32_t count) { send_failures_->midi_sends.store(count); }

private:
    std::shared_ptr<TestClock> clock_;
    bv_gateway_runtime::SharedEngine engine_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<bv_gateway_runtime::session::OutputFailures> send_failures_ =
        std::make_shared<bv_gateway_runtime::session::OutputFailures>();
    std::atomic<bool> emitter_stop_{false};
    std::promise<void> returned_;
    std::future<void> returned_future_ = returned_.get_future();
    bool joined_ = false;
    bv_gateway_runtime::Executor executor_{bv_gateway_runtime::Executor::Options{2, 1}};
    std::thread session_thread_;
    std::thread emitter_thread_;
};

}  // namespace test_support
