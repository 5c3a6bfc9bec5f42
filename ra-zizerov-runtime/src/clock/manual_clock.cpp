/*
 * A clock that starts at a given reference time and advances with a monotonic source, reporting
 * itself as locked with zero uncertainty.
 */
#include "bv_gateway_runtime/clock/manual_clock.hpp"

#include "common/saturating.hpp"

namespace bv_gateway_runtime {

// A null time source selects the system one. The start reading goes through time_, so time_ must
// be declared before started_mono_ns_.
ManualClock::ManualClock(double start_ms, std::shared_ptr<const bvtime_sync::platform::TimeSource> time)
    : time_(time ? std::move(time) : bvtime_sync::platform::system_time_source()),
      start_ms_(start_ms),
      started_mono_ns_(time_->monotonic_ns()) {}

std::optional<double> ManualClock::now_ref_ms() const noexcept {
    // Elapsed time never counts backwards, like a monotonic instant's.
    std::int64_t elapsed = common::saturating_sub(time_->monotonic_ns(), started_mono_ns_);
    if (elapsed < 0) elapsed = 0;
    const std::int64_t whole_seconds = elapsed / 1'000'000'000;
    const std::int64_t nanos = elapsed % 1'000'000'000;
    // An elapsed 1,500,000,000 ns gives 1 + 0.5 seconds and so adds 1500 ms to the start.
    const double seconds = static_cast<double>(whole_seconds) + static_cast<double>(nanos) / 1e9;
    return start_ms_ + seconds * 1000.0;
}

bv_gateway_core::SourceClock ManualClock::source_clock() const {
    return {0.0, 0.0, 0, bv_gateway_core::ClockLockState::Locked};
}

}  // namespace bv_gateway_runtime
