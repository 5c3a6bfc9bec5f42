#include "bv_gateway_runtime/support/signal.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace bv_gateway_runtime {

namespace asio = boost::asio;

namespace detail {

// One wait, registered with every signal it waits on. Whoever claims it first
// decides the outcome: a firing (fired_by = its index), the timeout, or a
// cancellation. The channel only wakes the waiting coroutine; it belongs to the
// coroutine's frame, and is reachable here only while that frame lives.
//
// Lock order: a signal's mutex before a waiter's (a firing claims the waiter
// under its signal's lock). Nothing takes a signal's mutex while it holds a
// waiter's, so firing never waits for more than these short sections.
struct SignalWaiter {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    std::mutex mutex;
    bool claimed = false;
    std::optional<std::size_t> fired_by;
    Channel* wake = nullptr;

    // Claims for a firing of signal `index`; false when already claimed.
    bool claim_for_firing(std::size_t index) {
        std::lock_guard lock(mutex);
        if (claimed) return false;
        claimed = true;
        fired_by = index;
        if (wake != nullptr) wake->try_send(boost::system::error_code{});
        return true;
    }

    // Claims for the timeout; false when a firing got there first.
    bool claim_for_timeout() {
        std::lock_guard lock(mutex);
        if (claimed) return false;
        claimed = true;
        if (wake != nullptr) wake->try_send(boost::system::error_code{});
        return true;
    }
};

}  // namespace detail

void Signal::notify() {
    std::lock_guard lock(mutex_);
    while (!waiters_.empty()) {
        Entry entry = std::move(waiters_.front());
        waiters_.pop_front();
        if (entry.waiter->claim_for_firing(entry.index)) return;
    }
    permit_ = true;
}

bool Signal::has_permit() const {
    std::lock_guard lock(mutex_);
    return permit_;
}

void Signal::remove(const detail::SignalWaiter* waiter) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [&](const Entry& e) { return e.waiter.get() == waiter; });
}

asio::awaitable<void> Signal::wait() {
    // (Built without a braced list: GCC 12 miscompiles those inside coroutines.)
    std::vector<Signal*> self(1, this);
    co_await wait_any(std::move(self), std::nullopt);
}

asio::awaitable<bool> Signal::wait_for(std::chrono::steady_clock::duration timeout) {
    std::vector<Signal*> self(1, this);
    auto fired = co_await wait_any(std::move(self), timeout);
    co_return fired.has_value();
}

asio::awaitable<std::optional<std::size_t>> Signal::wait_any(
    Signal& first, Signal& second, std::optional<std::chrono::steady_clock::duration> timeout) {
    std::vector<Signal*> both(2);
    both[0] = &first;
    both[1] = &second;
    co_return co_await wait_any(std::move(both), timeout);
}

asio::awaitable<std::optional<std::size_t>> Signal::wait_any(
    std::vector<Signal*> signals, std::optional<std::chrono::steady_clock::duration> timeout) {
    auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<detail::SignalWaiter>();

    // Take a stored permit, or register with each signal.
    for (std::size_t i = 0; i < signals.size(); ++i) {
        Signal& signal = *signals[i];
        std::lock_guard signal_lock(signal.mutex_);
        std::lock_guard waiter_lock(waiter->mutex);
        if (waiter->claimed) break;
        if (signal.permit_) {
            signal.permit_ = false;
            waiter->claimed = true;
            waiter->fired_by = i;
            break;
        }
        signal.waiters_.push_back(Entry{waiter, i});
    }

    detail::SignalWaiter::Channel wake(executor, 1);
    bool claimed_at_once = false;
    {
        std::lock_guard lock(waiter->mutex);
        claimed_at_once = waiter->claimed;
        if (!claimed_at_once) waiter->wake = &wake;
    }
    if (claimed_at_once) {
        // A permit, or a firing while registering. Removed with the waiter's
        // lock released: a signal that fires now holds its own lock while it
        // claims the waiter.
        for (Signal* s : signals)
            s->remove(waiter.get());
        co_return waiter->fired_by;
    }

    // Unregisters on every way out, the frame's destruction included.
    struct Unregister {
        const std::vector<Signal*>& signals;
        detail::SignalWaiter& waiter;
        ~Unregister() {
            {
                std::lock_guard lock(waiter.mutex);
                waiter.wake = nullptr;
                waiter.claimed = true;
            }
            for (Signal* s : signals)
                s->remove(&waiter);
        }
    };

    std::optional<asio::steady_timer> timer;
    if (timeout) {
        timer.emplace(executor, *timeout);
        timer->async_wait([waiter](boost::system::error_code ec) {
            if (!ec) waiter->claim_for_timeout();
        });
    }

    std::optional<std::size_t> fired_by;
    bool cancelled = false;
    {
        Unregister unregister{signals, *waiter};
        auto [ec] = co_await wake.async_receive(asio::as_tuple(asio::use_awaitable));
        if (timer) timer->cancel();
        std::lock_guard lock(waiter->mutex);
        fired_by = waiter->fired_by;
        if (!waiter->claimed) {
            // Woken by a cancellation, not by a firing or the timeout.
            waiter->claimed = true;
            cancelled = true;
        }
        (void)ec;
    }

    auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled || state.cancelled() != asio::cancellation_type::none) {
        // A firing that reached a cancelled wait is passed on.
        if (fired_by) signals[*fired_by]->notify();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return fired_by;
}

}  // namespace bv_gateway_runtime
