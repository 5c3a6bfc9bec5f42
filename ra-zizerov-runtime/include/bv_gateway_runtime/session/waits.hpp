#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_runtime/session/monitor.hpp"

namespace bv_gateway_runtime::session {

using StopFlag = std::shared_ptr<const std::atomic<bool>>;
using SteadyClock = std::chrono::steady_clock;

// Longest step of a wait between looks at the stop flag.
inline constexpr std::chrono::milliseconds kStopCheckStep{250};

// now + wait, held at the clock's end when the sum would overflow: a huge
// wait means "practically forever", still ended by the stop flag.
template <class Rep, class Period>
[[nodiscard]] SteadyClock::time_point deadline_after(SteadyClock::time_point now,
                                                     std::chrono::duration<Rep, Period> wait) {
    using Wait = std::chrono::duration<Rep, Period>;
    if (wait <= Wait::zero()) return now;
    const auto room = SteadyClock::time_point::max() - now;
    if (wait >= std::chrono::duration_cast<Wait>(room)) return SteadyClock::time_point::max();
    return now + std::chrono::duration_cast<SteadyClock::duration>(wait);
}

// Sleeps for `wait` on the caller's executor, in steps of at most 250 ms;
// returns early once the stop flag is set.
boost::asio::awaitable<void> stop_aware_sleep(std::chrono::milliseconds wait, StopFlag stop);

// Parks for `wait` like stop_aware_sleep, and also ends at most 250 ms after
// the monitor's re-check request (logging "pairing recheck requested —
// re-exchanging now"). Returns whether a re-check request was taken.
boost::asio::awaitable<bool> park_sleep(std::chrono::milliseconds wait, StopFlag stop,
                                        SessionMonitor monitor);

// The session's long waits (backoff, retry delays, parks, the connect limit
// and the long-connection threshold) as scaled by the test seam.
[[nodiscard]] std::chrono::milliseconds scaled(std::chrono::milliseconds wait);

// Test seam: scales the session's long waits while it lives, so that a
// backoff schedule of minutes runs in seconds. Not for production use.
class ScopedWaitScale {
public:
    explicit ScopedWaitScale(double factor);
    ~ScopedWaitScale();
    ScopedWaitScale(const ScopedWaitScale&) = delete;
    ScopedWaitScale& operator=(const ScopedWaitScale&) = delete;

private:
    double previous_;
};

}  // namespace bv_gateway_runtime::session
