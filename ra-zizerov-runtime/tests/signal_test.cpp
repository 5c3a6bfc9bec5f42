#include "bv_gateway_runtime/signal.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bv_gateway_runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bv_gateway_runtime::Runtime;
using bv_gateway_runtime::Signal;

// Coroutines get their references as parameters: a capturing lambda
// coroutine would outlive its closure.
asio::awaitable<void> wait_then_set(Signal& signal, std::promise<void>& woke) {
    co_await signal.wait();
    woke.set_value();
}

asio::awaitable<void> wait_for_into(Signal& signal, std::chrono::microseconds timeout,
                                    std::promise<bool>& out) {
    out.set_value(co_await signal.wait_for(timeout));
}

asio::awaitable<void> wait_any_into(Signal& a, Signal& b, std::promise<std::optional<std::size_t>>& out) {
    out.set_value(co_await Signal::wait_any(a, b, std::nullopt));
}

asio::awaitable<void> count_if_fired(Signal& signal, std::atomic<int>& woken, std::atomic<int>& ended) {
    const bool fired = co_await signal.wait_for(1s);
    if (fired) ++woken;
    ++ended;
}

asio::awaitable<std::pair<bool, bool>> wait_twice(Signal& signal) {
    const bool a = co_await signal.wait_for(5s);
    const bool b = co_await signal.wait_for(100ms);
    co_return std::pair{a, b};
}

TEST(Signal, FiringsWithNobodyWaitingLeaveOnePermit) {
    Runtime runtime;
    Signal signal;
    EXPECT_FALSE(signal.has_permit());
    signal.notify();
    signal.notify();
    EXPECT_TRUE(signal.has_permit());
    const auto [first, second] = runtime.block_on(wait_twice(signal));
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_FALSE(signal.has_permit());
}

TEST(Signal, AFiringWakesTheTaskWaitingAtThatMomentAndStoresNothing) {
    Runtime runtime;
    Signal signal;
    std::promise<void> woke;
    runtime.spawn(wait_then_set(signal, woke));
    std::this_thread::sleep_for(100ms);  // let the task start waiting
    signal.notify();
    ASSERT_EQ(woke.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(signal.has_permit());
}

TEST(Signal, ATimedOutOrCancelledWaitConsumesNothing) {
    Runtime runtime;
    Signal signal;
    EXPECT_FALSE(runtime.block_on(signal.wait_for(20ms)));

    asio::cancellation_signal cancel;
    std::promise<std::exception_ptr> ended;
    asio::co_spawn(
        runtime.worker_executor(), signal.wait(),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended.set_value(e); }));
    std::this_thread::sleep_for(50ms);
    asio::post(runtime.worker_executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    auto outcome = ended.get_future();
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_NE(outcome.get(), nullptr);  // the wait ended as cancelled

    signal.notify();
    EXPECT_TRUE(signal.has_permit());
    EXPECT_TRUE(runtime.block_on(signal.wait_for(0ms)));
}

TEST(Signal, AFiringMeetingATimeoutIsNeverLost) {
    Runtime runtime(Runtime::Options{4, 1});
    Signal signal;
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        const auto timeout = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300)(rng));
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300)(rng));
        std::promise<bool> waited;
        runtime.spawn(wait_for_into(signal, timeout, waited));
        std::this_thread::sleep_for(delay);
        signal.notify();
        const bool fired = waited.get_future().get();
        // Either the waiter took the firing, or it is kept: exactly one.
        ASSERT_NE(fired, signal.has_permit()) << "round " << round;
        if (!fired) {
            EXPECT_TRUE(runtime.block_on(signal.wait_for(0ms)));
        }
    }
}

TEST(Signal, WaitAnyGivesTheSignalThatFiredAndLeavesTheOthersAlone) {
    Runtime runtime;
    Signal wake;
    Signal restart;
    restart.notify();
    auto first = runtime.block_on(Signal::wait_any(wake, restart, 1s));
    EXPECT_EQ(first, std::optional<std::size_t>(1));
    EXPECT_FALSE(restart.has_permit());

    auto none = runtime.block_on(Signal::wait_any(wake, restart, 30ms));
    EXPECT_EQ(none, std::nullopt);

    std::promise<std::optional<std::size_t>> got;
    runtime.spawn(wait_any_into(wake, restart, got));
    std::this_thread::sleep_for(50ms);
    wake.notify();
    auto outcome = got.get_future();
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), std::optional<std::size_t>(0));
    // The other signal's later firing is kept for its next waiter.
    restart.notify();
    EXPECT_TRUE(restart.has_permit());
    EXPECT_FALSE(wake.has_permit());
}

TEST(Signal, EachFiringWakesOneOfSeveralWaiters) {
    Runtime runtime;
    Signal signal;
    std::atomic<int> woken{0};
    std::atomic<int> ended{0};
    for (int i = 0; i < 3; ++i) {
        runtime.spawn(count_if_fired(signal, woken, ended));
    }
    std::this_thread::sleep_for(100ms);
    signal.notify();
    signal.notify();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(woken.load(), 2);
    EXPECT_FALSE(signal.has_permit());
    while (ended.load() < 3)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(woken.load(), 2);
}

}  // namespace
