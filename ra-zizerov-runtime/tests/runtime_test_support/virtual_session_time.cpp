/*
 * Gives sessions a clock made of a fixed start plus an atomic offset, so that tests decide when
 * session time passes. Each wait is first recorded and then either skipped, adding its remaining
 * length to the offset, or held in a loop that compares the clock with the deadline every 2 ms of
 * real time.
 */
#include "runtime_test_support/virtual_session_time.hpp"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace test_support {

namespace asio = boost::asio;
using bv_gateway_runtime::session::deadline_after;
using bv_gateway_runtime::session::SteadyClock;

namespace {

// How often a held wait looks at the clock and at what may wake it.
constexpr std::chrono::milliseconds kHeldLook{2};

}  // namespace

SteadyClock::time_point VirtualSessionTime::now() const {
    return start_ + std::chrono::nanoseconds(moved_on_ns_.load());
}

asio::awaitable<void> VirtualSessionTime::wait(std::chrono::milliseconds wait, std::function<bool()> wake) {
    const auto deadline = deadline_after(now(), wait);
    {
        std::lock_guard lock(mutex_);
        waits_.push_back(wait);
    }
    auto executor = co_await asio::this_coro::executor;
    if (mode_ == Waits::Skip && deadline != SteadyClock::time_point::max()) {
        // If the wake condition already holds, the wait ends without any session time passing.
        if (!wake()) {
            const auto remaining = deadline - now();
            // Another thread may have advanced the clock past the deadline meanwhile; adding a
            // negative remainder would turn it back.
            if (remaining > SteadyClock::duration::zero())
                moved_on_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
        }
        // Lets the executor run what else is ready, as a timer's completion would.
        co_await asio::post(executor, asio::use_awaitable);
        co_return;
    }
    asio::steady_timer look(executor);
    while (now() < deadline && !wake()) {
        look.expires_after(kHeldLook);
        // as_tuple delivers a timer error as a value instead of throwing, so the loop's own
        // conditions decide when the wait ends.
        co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

void VirtualSessionTime::advance(std::chrono::milliseconds by) {
    moved_on_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
}

std::vector<std::chrono::milliseconds> VirtualSessionTime::waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

bool VirtualSessionTime::wait_for_waits(std::size_t count, std::chrono::milliseconds limit) const {
    // Real time, because the virtual clock may stand still and the limit would then never pass.
    const auto until = SteadyClock::now() + limit;
    while (waits().size() < count) {
        if (SteadyClock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace test_support
