/*
 * Runs an output session on one thread while a second thread pops the engine's due events in place
 * of the real emitter. Both work on the same engine, behind its mutex, and read time from the same
 * test clock, which can also run without any time. To end the run, the stop flag is raised, a
 * future reports that the session has returned, and then both threads are joined.
 */
#include "runtime_test_support/output_session_run.hpp"

#include <vector>

namespace test_support {

using bv_gateway_runtime::SharedEngine;

TestClock::TestClock(std::optional<double> start_ms) : start_ms_(start_ms) {}

std::optional<double> TestClock::now_ref_ms() const noexcept {
    if (!start_ms_) return std::nullopt;
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started_;
    return *start_ms_ + elapsed.count();
}

bv_gateway_core::SourceClock TestClock::source_clock() const {
    std::lock_guard lock(mutex_);
    return quality_;
}

// The inverse of now_ref_ms(): with a start value of 1,000,000, a ref_ms of 1,002,500 lies 2.5 s
// after started_.
double TestClock::monotonic_s_at(double ref_ms) const {
    const std::chrono::duration<double> started = started_.time_since_epoch();
    return started.count() + (ref_ms - start_ms_.value_or(0.0)) / 1000.0;
}

void TestClock::set_quality(const bv_gateway_core::SourceClock& quality) {
    std::lock_guard lock(mutex_);
    quality_ = quality;
}

OutputSessionRun::OutputSessionRun(bv_gateway_runtime::session::SessionConfig settings,
                                   std::shared_ptr<TestClock> clock)
    : clock_(std::move(clock)),
      engine_(std::make_shared<common::LabelledMutex<bv_gateway_core::OutputEngine>>("engine lock")) {
    session_thread_ = std::thread([this, settings = std::move(settings)]() mutable {
        executor_.block_on(bv_gateway_runtime::session::run_session(std::move(settings), engine_, clock_,
                                                                    stop_, send_failures_));
        returned_.set_value();
    });
    emitter_thread_ = std::thread([this] {
        std::vector<bv_gateway_core::MidiEvent> due;
        while (!emitter_stop_.load()) {
            if (auto now = clock_->now_ref_ms()) engine_->lock()->pop_due(*now, due);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

OutputSessionRun::~OutputSessionRun() {
    stop();
}

std::optional<std::chrono::milliseconds> OutputSessionRun::stop() {
    // The destructor calls stop() again after a test has done so, and joining a thread twice would
    // throw.
    if (joined_) return std::chrono::milliseconds(0);
    const auto asked = std::chrono::steady_clock::now();
    stop_->store(true);
    const bool returned = returned_future_.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Measured before the joins, so that the emitter's last 5 ms sleep does not count as the
    // session's time.
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    // The emitter runs until the wait is over, so due events are still popped while the session
    // shuts down.
    emitter_stop_.store(true);
    emitter_thread_.join();
    session_thread_.join();  // a session that never returns is caught by the test's time limit
    joined_ = true;
    if (!returned) return std::nullopt;
    return took;
}

}  // namespace test_support
