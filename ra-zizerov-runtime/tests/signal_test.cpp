#include "bv_gateway_runtime/support/signal.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bv_gateway_runtime/support/executor.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bv_gateway_runtime::Executor;
using bv_gateway_runtime::Signal;

// Coroutines get their references as parameters: a capturing lambda
// coroutine would outlive its closure.
//
// Where a test needs a task to be waiting before it fires, both run on the
// main thread inside block_on: the task is spawned there and let run to its
// wait, so the order is fixed however loaded the machine is.

// Lets every task that is ready on this thread run up to its next wait.
asio::awaitable<void> let_others_run() {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i)
        co_await asio::post(executor, asio::use_awaitable);
}

asio::awaitable<void> wait_then_flag(Signal& signal, bool& woke) {
    co_await signal.wait();
    woke = true;
}

asio::awaitable<void> wait_for_into(Signal& signal, std::chrono::microseconds timeout,
                                    std::promise<bool>& out) {
    out.set_value(co_await signal.wait_for(timeout));
}

asio::awaitable<void> wait_any_into(Signal& a, Signal& b, std::optional<std::size_t>& out) {
    out = co_await Signal::wait_any(a, b, std::nullopt);
}

asio::awaitable<void> count_if_fired(Signal& signal, int& woken, int& ended) {
    const bool fired = co_await signal.wait_for(200ms);
    if (fired) ++woken;
    ++ended;
}

asio::awaitable<std::pair<bool, bool>> wait_twice(Signal& signal) {
    const bool a = co_await signal.wait_for(5s);
    const bool b = co_await signal.wait_for(100ms);
    co_return std::pair{a, b};
}

// {woken, a permit stored by the firing}
asio::awaitable<std::pair<bool, bool>> fire_at_a_waiting_task(Signal& signal) {
    bool woke = false;
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, wait_then_flag(signal, woke), asio::detached);
    co_await let_others_run();
    signal.notify();
    const bool stored = signal.has_permit();
    co_await let_others_run();
    co_return std::pair{woke, stored};
}

// Whether the wait ended, and ended as cancelled.
asio::awaitable<bool> cancel_a_waiting_task(Signal& signal) {
    asio::cancellation_signal cancel;
    bool ended = false;
    std::exception_ptr failure;
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, signal.wait(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       ended = true;
                       failure = e;
                   }));
    co_await let_others_run();
    cancel.emit(asio::cancellation_type::terminal);
    co_await let_others_run();
    co_return ended&& failure != nullptr;
}

// {index given to a task already waiting, firings of the other signal kept}
asio::awaitable<std::pair<std::optional<std::size_t>, bool>> wait_any_then_fire(Signal& wake,
                                                                                Signal& restart) {
    std::optional<std::size_t> got;
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, wait_any_into(wake, restart, got), asio::detached);
    co_await let_others_run();
    wake.notify();
    co_await let_others_run();
    // The other signal's later firing is kept for its next waiter.
    restart.notify();
    co_return std::pair{got, restart.has_permit()};
}

struct Tally {
    int woken_at_once = 0;
    int woken = 0;
    int ended = 0;
};

// Three tasks wait (200 ms each), then the signal fires twice.
asio::awaitable<Tally> three_waiters_two_firings(Signal& signal) {
    auto executor = co_await asio::this_coro::executor;
    int woken = 0;
    int ended = 0;
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(executor, count_if_fired(signal, woken, ended), asio::detached);
    co_await let_others_run();
    signal.notify();
    signal.notify();
    co_await let_others_run();
    Tally tally;
    tally.woken_at_once = woken;
    asio::steady_timer tick(executor);
    for (int i = 0; i < 500 && ended < 3; ++i) {
        tick.expires_after(10ms);
        co_await tick.async_wait(asio::use_awaitable);
    }
    tally.woken = woken;
    tally.ended = ended;
    co_return tally;
}

TEST(Signal, FiringsWithNobodyWaitingLeaveOnePermit) {
    Executor executor;
    Signal signal;
    EXPECT_FALSE(signal.has_permit());
    signal.notify();
    signal.notify();
    EXPECT_TRUE(signal.has_permit());
    const auto [first, second] = executor.block_on(wait_twice(signal));
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_FALSE(signal.has_permit());
}

TEST(Signal, AFiringWakesTheTaskWaitingAtThatMomentAndStoresNothing) {
    Executor executor;
    Signal signal;
    const auto [woke, stored] = executor.block_on(fire_at_a_waiting_task(signal));
    EXPECT_TRUE(woke);
    EXPECT_FALSE(stored);
    EXPECT_FALSE(signal.has_permit());
}

TEST(Signal, ATimedOutOrCancelledWaitConsumesNothing) {
    Executor executor;
    Signal signal;
    EXPECT_FALSE(executor.block_on(signal.wait_for(20ms)));
    EXPECT_TRUE(executor.block_on(cancel_a_waiting_task(signal)));

    signal.notify();
    EXPECT_TRUE(signal.has_permit());
    EXPECT_TRUE(executor.block_on(signal.wait_for(0ms)));
}

TEST(Signal, AFiringMeetingATimeoutIsNeverLost) {
    Executor executor(Executor::Options{4, 1});
    Signal signal;
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        const auto timeout = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300)(rng));
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300)(rng));
        std::promise<bool> waited;
        executor.spawn(wait_for_into(signal, timeout, waited));
        std::this_thread::sleep_for(delay);
        signal.notify();
        auto outcome = waited.get_future();
        ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready) << "round " << round;
        const bool fired = outcome.get();
        // Either the waiter took the firing, or it is kept: exactly one.
        ASSERT_NE(fired, signal.has_permit()) << "round " << round;
        if (!fired) {
            EXPECT_TRUE(executor.block_on(signal.wait_for(0ms)));
        }
    }
}

TEST(Signal, WaitAnyGivesTheSignalThatFiredAndLeavesTheOthersAlone) {
    Executor executor;
    Signal wake;
    Signal restart;
    restart.notify();
    auto first = executor.block_on(Signal::wait_any(wake, restart, 1s));
    EXPECT_EQ(first, std::optional<std::size_t>(1));
    EXPECT_FALSE(restart.has_permit());

    auto none = executor.block_on(Signal::wait_any(wake, restart, 30ms));
    EXPECT_EQ(none, std::nullopt);

    const auto [got, kept] = executor.block_on(wait_any_then_fire(wake, restart));
    EXPECT_EQ(got, std::optional<std::size_t>(0));
    EXPECT_TRUE(kept);
    EXPECT_FALSE(wake.has_permit());
}

TEST(Signal, EachFiringWakesOneOfSeveralWaiters) {
    Executor executor;
    Signal signal;
    const Tally tally = executor.block_on(three_waiters_two_firings(signal));
    EXPECT_EQ(tally.woken_at_once, 2);
    EXPECT_EQ(tally.ended, 3);  // the third timed out
    EXPECT_EQ(tally.woken, 2);
    EXPECT_FALSE(signal.has_permit());
}

// A task on one thread waits for the first of two signals while a plain
// thread fires them: the supervisor's wait after a failed session meeting a
// restart request or Ctrl-C's shutdown.
struct TwoSignalRace {
    enum class Firing {
        // The second signal holds a permit when the wait starts; the first fires.
        FirstWhileSecondHoldsAPermit,
        // Nothing stored; the first fires, then the second (begin_shutdown).
        FirstThenSecond,
    };

    explicit TwoSignalRace(Firing firing_) : firing(firing_) {}

    const Firing firing;
    asio::io_context context;
    Signal first;
    Signal second;
    std::atomic<int> waiting_round{0};  // the round whose wait is starting
    std::atomic<int> fired_round{0};    // the last round the firer has finished
    std::atomic<bool> stop{false};
    int rounds = 0;
    std::string fault;  // the first broken expectation, written by the waiting task
    std::promise<void> done;
};

// Each round: one wait, then both firings of the round accounted for: exactly
// one given to the wait, the other kept as its signal's permit.
asio::awaitable<void> race_waits(TwoSignalRace& race, int max_rounds,
                                 std::chrono::steady_clock::time_point deadline) {
    for (int round = 1; round <= max_rounds && std::chrono::steady_clock::now() < deadline; ++round) {
        if (race.firing == TwoSignalRace::Firing::FirstWhileSecondHoldsAPermit) race.second.notify();
        race.waiting_round.store(round, std::memory_order_release);
        const auto got = co_await Signal::wait_any(race.first, race.second, 5s);
        while (race.fired_round.load(std::memory_order_acquire) < round) {
            if (race.stop.load()) co_return;
            std::this_thread::yield();
        }
        if (!got) {
            race.fault = "round " + std::to_string(round) + ": the wait timed out";
            break;
        }
        Signal& taken = *got == 0 ? race.first : race.second;
        Signal& other = *got == 0 ? race.second : race.first;
        if (taken.has_permit() || !other.has_permit()) {
            race.fault = "round " + std::to_string(round) + ": a firing was lost or doubled";
            break;
        }
        const bool drained = co_await other.wait_for(0ms);
        if (!drained) {
            race.fault = "round " + std::to_string(round) + ": the kept permit was not there";
            break;
        }
        race.rounds = round;
    }
    race.stop.store(true);
}

void fire_rounds(TwoSignalRace& race) {
    std::minstd_rand rng(11);
    std::atomic<unsigned> spun{0};
    for (int round = 1;; ++round) {
        while (race.waiting_round.load(std::memory_order_acquire) < round) {
            if (race.stop.load()) return;
            std::this_thread::yield();
        }
        // A varying head start sweeps the firing across the waiter's
        // registration and removal.
        for (unsigned spin = rng() % 512; spin > 0; --spin)
            spun.fetch_add(1, std::memory_order_relaxed);
        race.first.notify();
        if (race.firing == TwoSignalRace::Firing::FirstThenSecond) race.second.notify();
        race.fired_round.store(round, std::memory_order_release);
    }
}

TEST(Signal, TwoSignalWaitRacingFiringsOnOtherThreadsNeitherDeadlocksNorLosesAFiring) {
    const struct {
        const char* name;
        TwoSignalRace::Firing firing;
    } cases[] = {
        {"the first fires while the second holds a permit",
         TwoSignalRace::Firing::FirstWhileSecondHoldsAPermit},
        {"the first fires, then the second", TwoSignalRace::Firing::FirstThenSecond},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaked when the threads hang, so that they never see it destroyed.
        auto race = std::make_unique<TwoSignalRace>(c.firing);
        auto finished = race->done.get_future();
        std::thread waiter([&r = *race] {
            asio::co_spawn(r.context, race_waits(r, 20000, std::chrono::steady_clock::now() + 3s),
                           [&r](std::exception_ptr failure) {
                               if (failure) r.fault = "the waiting task threw";
                               r.stop.store(true);
                           });
            r.context.run();
            r.done.set_value();
        });
        std::thread firer([&r = *race] { fire_rounds(r); });

        if (finished.wait_for(30s) != std::future_status::ready) {
            race->stop.store(true);
            waiter.detach();
            firer.detach();
            (void)race.release();
            ADD_FAILURE() << "the waiting and the firing threads deadlocked";
            continue;
        }
        waiter.join();
        firer.join();
        EXPECT_EQ(race->fault, "");
        EXPECT_GT(race->rounds, 0);
    }
}

}  // namespace
