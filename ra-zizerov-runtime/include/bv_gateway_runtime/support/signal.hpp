#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace bv_gateway_runtime {

namespace detail {
struct SignalWaiter;
}

// A one-permit notification. notify() wakes one task waiting at that moment;
// fired while nobody waits, it keeps one permit (firing again adds nothing)
// and the next wait consumes it and completes at once. Firing never blocks and
// never fails, from any thread.
//
// A wait that is cancelled or times out consumes nothing: should a firing
// reach it in that instant, the firing is passed on (to another waiter, or
// kept as the permit). That holds for the waits below, which race a timer or
// several signals themselves; do not race a wait against other operations
// with awaitable operators (`||`), which may drop a firing that completed a
// losing branch.
class Signal {
public:
    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    void notify();

    // Completes once fired. A cancelled wait throws boost::system::system_error
    // (operation_aborted), as every Asio operation awaited with use_awaitable.
    boost::asio::awaitable<void> wait();

    // True when fired within the timeout, false when the timeout passed first.
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

    // Waits for the first of several signals (each consumes at most its own
    // permit); gives the index of the one that fired, or none when the timeout
    // (if any) passed first. The signals must outlive the wait.
    static boost::asio::awaitable<std::optional<std::size_t>> wait_any(
        std::vector<Signal*> signals, std::optional<std::chrono::steady_clock::duration> timeout);

    // The same for two signals (0: the first fired, 1: the second). Prefer it
    // to a braced list of signals: GCC 12 mishandles braced temporaries inside
    // a co_await expression.
    static boost::asio::awaitable<std::optional<std::size_t>> wait_any(
        Signal& first, Signal& second, std::optional<std::chrono::steady_clock::duration> timeout);

    // Whether a permit is stored (no waiter took the last firing).
    [[nodiscard]] bool has_permit() const;

private:
    struct Entry {
        std::shared_ptr<detail::SignalWaiter> waiter;
        std::size_t index;
    };

    void remove(const detail::SignalWaiter* waiter);

    mutable std::mutex mutex_;
    bool permit_ = false;
    std::deque<Entry> waiters_;
};

}  // namespace bv_gateway_runtime
