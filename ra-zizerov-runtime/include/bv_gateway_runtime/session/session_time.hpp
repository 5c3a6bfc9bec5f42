#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace bv_gateway_runtime::session {

using SteadyClock = std::chrono::steady_clock;

// Longest step of a wait between looks at what may end it early.
inline constexpr std::chrono::milliseconds kStopCheckStep{250};

// The clock the session layer reads and the one primitive its waits (the
// backoff, commanded retry delays, parks) are made of. The program uses the
// steady clock and Asio timers; tests hand in virtual time through the same
// seam, so that a backoff schedule of minutes takes no time and runs the same
// every time.
class SessionTime {
public:
    virtual ~SessionTime() = default;

    [[nodiscard]] virtual SteadyClock::time_point now() const = 0;

    // Waits `wait` on the caller's executor, or less: it ends as soon as
    // `wake` holds, which is looked at before the wait and at least every
    // kStopCheckStep while it lasts.
    virtual boost::asio::awaitable<void> wait(std::chrono::milliseconds wait, std::function<bool()> wake) = 0;
};

// The steady clock and Asio timers; one shared instance for the process.
[[nodiscard]] const std::shared_ptr<SessionTime>& steady_session_time();

// now + wait, held at the clock's end when the sum would overflow: a huge
// wait means "practically forever", still ended by what wakes it.
template <class Rep, class Period>
[[nodiscard]] SteadyClock::time_point deadline_after(SteadyClock::time_point now,
                                                     std::chrono::duration<Rep, Period> wait) {
    using Wait = std::chrono::duration<Rep, Period>;
    if (wait <= Wait::zero()) return now;
    const auto room = SteadyClock::time_point::max() - now;
    if (wait >= std::chrono::duration_cast<Wait>(room)) return SteadyClock::time_point::max();
    return now + std::chrono::duration_cast<SteadyClock::duration>(wait);
}

}  // namespace bv_gateway_runtime::session
