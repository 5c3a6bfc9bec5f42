/*
 * Checks on which thread and under which current executor work runs, how long a function given to
 * spawn_blocking lives, how far a poisoned lock reaches, and what destroying the executor does to
 * a waiting task. The coroutines at the top are the workloads, and the tests start them through
 * block_on or spawn. Spawned tasks report through promises and atomics that are locals of the
 * test, so a test waits for a sign from the task before it reads the result or lets those locals
 * go.
 */
#include "bv_gateway_runtime/support/executor.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "bv_gateway_runtime/support/signal.hpp"
#include "common/labelled_mutex.hpp"
#include "common_test_support/eventually.hpp"
#include "common_test_support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bv_gateway_runtime::Executor;
using bv_gateway_runtime::Signal;

// Coroutines get their references as parameters: a capturing lambda
// coroutine would outlive its closure.
using Placement = std::tuple<std::thread::id, Executor*, std::thread::id, Executor*>;

// The coroutine's own thread and executor are read after the co_await, so they also show that it
// resumes where it started and not on the pool thread that ran the function.
asio::awaitable<Placement> where_things_run(Executor& executor) {
    auto where = [] { return std::pair{std::this_thread::get_id(), Executor::current()}; };
    auto [id, rt] = co_await executor.spawn_blocking(where);
    co_return Placement{std::this_thread::get_id(), Executor::current(), id, rt};
}

// A blocking function that owns heap state (a long text, a counted share):
// spawn_blocking must move it to the pool, call it once and destroy it once.
asio::awaitable<std::string> run_owning_function(Executor& executor, std::shared_ptr<int> share) {
    // A hundred characters exceed the small-string buffer of the usual standard libraries, so the
    // text is a real heap block that the move must hand over.
    std::string text(100, 'x');
    auto owning = [text, share]() { return text + std::to_string(*share); };
    co_return co_await executor.spawn_blocking(std::move(owning));
}

asio::awaitable<void> report_thread(std::promise<std::pair<std::thread::id, Executor*>>& out) {
    out.set_value({std::this_thread::get_id(), Executor::current()});
    co_return;
}

asio::awaitable<void> take_lock(common::LabelledMutex<int>& slot, std::atomic<bool>& after_lock) {
    auto guard = slot.lock();
    // Reached only when lock() returns normally. With a poisoned lock the flag stays false, and
    // the test checks just that.
    after_lock = true;
    co_return;
}

asio::awaitable<void> sleep_then_set(std::promise<void>& done) {
    // The timer suspends the coroutine without holding its thread. The 50 ms make it likely that
    // the task spawned before this one has already stopped, so finishing shows the executor still
    // serves others.
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    co_await timer.async_wait(asio::use_awaitable);
    done.set_value();
}

// Works through its destructor, so the flag is set however the coroutine frame ends, including
// when a suspended frame is destroyed without being resumed.
struct SetOnUnwind {
    std::atomic<bool>& flag;
    ~SetOnUnwind() { flag = true; }
};

asio::awaitable<void> wait_forever(Signal& never, std::atomic<bool>& unwound, std::promise<void>& started) {
    SetOnUnwind guard{unwound};
    // Signalled only after the guard exists: once the test sees it, destroying the frame is bound
    // to set the flag.
    started.set_value();
    co_await never.wait();
}

TEST(Executor, BlockOnRunsOnTheCallingThreadSpawnOnWorkersAndBlockingWorkOnItsPool) {
    Executor executor;
    EXPECT_EQ(Executor::current(), nullptr);
    const auto main_id = std::this_thread::get_id();

    const auto [inside_id, inside_executor, blocking_id, blocking_executor] =
        executor.block_on(where_things_run(executor));
    EXPECT_EQ(inside_id, main_id);
    EXPECT_EQ(inside_executor, &executor);
    EXPECT_NE(blocking_id, main_id);
    EXPECT_EQ(blocking_executor, &executor);
    EXPECT_EQ(Executor::current(), nullptr);

    std::promise<std::pair<std::thread::id, Executor*>> spawned;
    executor.spawn(report_thread(spawned));
    // Taking the future after the spawn loses nothing, because the promise keeps a value that was
    // set earlier.
    auto report = spawned.get_future();
    ASSERT_EQ(report.wait_for(5s), std::future_status::ready);
    auto [task_id, task_executor] = report.get();
    EXPECT_NE(task_id, main_id);
    EXPECT_EQ(task_executor, &executor);
}

TEST(Executor, SpawnBlockingKeepsTheFunctionAliveAndDropsItOnce) {
    Executor executor;
    auto share = std::make_shared<int>(7);
    EXPECT_EQ(executor.block_on(run_owning_function(executor, share)), std::string(100, 'x') + "7");
    // The blocking thread drops its frame (and the function's copy of the
    // share) just after it hands the result over, so allow it a moment.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // A count of 1 means only the test's own pointer is left. A leaked closure would hold it at 2
    // or more until the deadline.
    while (share.use_count() != 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(share.use_count(), 1);
}

TEST(Executor, ATaskMeetingAPoisonedLockEndsAloneWithTheLabelLogged) {
    test_support::LogCapture logs;
    Executor executor;
    common::LabelledMutex<int> slot("provision lock", 0);
    // Throwing while the guard is held is what poisons the lock; the tasks below then meet it in
    // that state.
    EXPECT_THROW(
        {
            auto guard = slot.lock();
            throw std::runtime_error("holder stopped");
        },
        std::runtime_error);

    std::atomic<bool> after_lock{false};
    std::promise<void> other_done;
    executor.spawn(take_lock(slot, after_lock));
    executor.spawn(sleep_then_set(other_done));
    ASSERT_EQ(other_done.get_future().wait_for(5s), std::future_status::ready);
    // The other task's end says nothing of when the first one ran: wait for its line.
    EXPECT_TRUE(test_support::eventually(
        [&] { return logs.all_text().find("task stopped: provision lock") != std::string::npos; }))
        << logs.all_text();
    EXPECT_FALSE(after_lock.load());
}

TEST(ExecutorDeathTest, APoisonedLockOnTheMainThreadEndsTheProcessWithTheLabel) {
    // Under this style the child process runs the test binary afresh instead of continuing from a
    // bare fork, which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Executor executor;
            common::LabelledMutex<int> slot("config lock", 0);
            try {
                // The exception is caught inside the child, so that the process ends through
                // block_on and not through this throw.
                auto guard = slot.lock();
                throw std::runtime_error("holder stopped");
            } catch (const std::runtime_error&) {
            }
            std::atomic<bool> after_lock{false};
            executor.block_on(take_lock(slot, after_lock));
        },
        "main thread stopped: config lock");
}

TEST(Executor, DestroyingTheExecutorUnwindsTasksStillWaiting) {
    // The signal and the flag are declared outside the inner block because the waiting frame still
    // refers to both while the executor's destructor tears it down.
    Signal never;
    std::atomic<bool> unwound{false};
    {
        Executor executor;
        std::promise<void> started;
        executor.spawn(wait_forever(never, unwound, started));
        ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(unwound.load());
    }
    EXPECT_TRUE(unwound.load());
    // The signal no longer knows the dropped waiter: a firing is kept.
    never.notify();
    EXPECT_TRUE(never.has_permit());
}

}  // namespace
