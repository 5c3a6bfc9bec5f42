// The one place where JACK clients are opened and closed: calls run one at a
// time in the order handed over, and a call that does not return in time is
// left behind without holding up the callers after it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"
#include "common_test_support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
namespace lifecycle = bv_gateway_runtime::midi::jack_lifecycle;
using Clock = std::chrono::steady_clock;

TEST(JackLifecycle, CallsFromManyThreadsRunOneAtATimeInTheOrderEachThreadHandedThemOver) {
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::mutex order_mutex;
    std::vector<std::vector<int>> order(8);
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const bool returned = lifecycle::run(
                    [&, t, i] {
                        const int now = ++inside;
                        int most = most_inside.load();
                        while (now > most && !most_inside.compare_exchange_weak(most, now)) {
                        }
                        {
                            const std::lock_guard lock(order_mutex);
                            order[t].push_back(i);
                        }
                        --inside;
                    },
                    10s);
                EXPECT_TRUE(returned);
            }
        });
    }
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(most_inside.load(), 1);
    for (const auto& calls : order) {
        ASSERT_EQ(calls.size(), 50U);
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(calls[static_cast<std::size_t>(i)], i);
    }
}

TEST(JackLifecycle, ACallThatDoesNotReturnInTimeIsLeftBehindAndTheNextGiveUpAtOnce) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto owned = std::make_shared<int>(7);
    std::weak_ptr<int> watched = owned;

    const auto started = Clock::now();
    EXPECT_FALSE(lifecycle::run([released, owned = std::move(owned)] { released.wait(); }, 200ms));
    EXPECT_GE(Clock::now() - started, 200ms);
    EXPECT_EQ(lifecycle::left_behind(), 1);
    EXPECT_FALSE(watched.expired()) << "a call left behind keeps what it owns";

    // Behind it, a bounded call gives up at once and runs later, in its turn.
    std::atomic<bool> later_ran{false};
    const auto asked = Clock::now();
    EXPECT_FALSE(lifecycle::run([&later_ran] { later_ran = true; }, 5s));
    EXPECT_LT(Clock::now() - asked, 1s) << "not the 5 s limit";
    EXPECT_FALSE(later_ran.load());

    release.set_value();
    EXPECT_TRUE(
        test_support::eventually([&] { return lifecycle::left_behind() == 0 && later_ran.load(); }, 10s));
    EXPECT_TRUE(watched.expired()) << "what the call owned goes once it returned";
    EXPECT_TRUE(lifecycle::run([] {}, 5s));
}

// Once the process is ending, a wait lasts kShutdownWait at most: a call
// waited for when the shutdown began (an open the server does not answer),
// and one handed over after it. A call left behind still keeps what it owns
// until it returns, and a call that returns in time is still waited for.
// Each in a process of its own, since the shutdown is the process's.
void wait_at_shutdown(bool handed_over_before) {
    const auto check = [](bool holds, const char* what) {
        if (holds) return;
        std::fprintf(stderr, "not so: %s\n", what);
        std::_Exit(1);
    };
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> running{false};
    auto owned = std::make_shared<int>(7);
    std::weak_ptr<int> watched = owned;
    std::function<void()> stuck = [&running, released, owned = std::move(owned)] {
        running = true;
        released.wait();
    };

    bool returned = true;
    Clock::time_point from;
    Clock::time_point waited_until;
    if (handed_over_before) {
        std::thread caller([&] {
            returned = lifecycle::run(std::move(stuck), 10s);
            waited_until = Clock::now();
        });
        check(test_support::eventually([&] { return running.load(); }, 10s), "the call runs");
        from = Clock::now();
        lifecycle::begin_shutdown();
        caller.join();
    } else {
        lifecycle::begin_shutdown();
        from = Clock::now();
        check(lifecycle::deadline(from, 10s) <= from + lifecycle::kShutdownWait,
              "a wait for a call made elsewhere is cut too");
        returned = lifecycle::run(std::move(stuck), 10s);
        waited_until = Clock::now();
    }
    check(!returned, "the call is left behind");
    check(waited_until - from >= lifecycle::kShutdownWait - 5ms, "it is waited for the shutdown wait");
    // Not the call's own 10 s: a loaded machine is allowed some seconds.
    check(waited_until - from < 5s, "it is waited for no longer");
    check(!watched.expired(), "a call left behind keeps what it owns");

    release.set_value();
    check(test_support::eventually([] { return lifecycle::left_behind() == 0; }, 10s), "the call returns");
    check(watched.expired(), "what it owned goes once it returned");
    check(lifecycle::run([] { std::this_thread::sleep_for(50ms); }, 60s), "a call that returns in time");
    std::_Exit(0);
}

TEST(JackLifecycleDeathTest, AtShutdownAWaitLastsTheShutdownWaitAtMost) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(wait_at_shutdown(true), testing::ExitedWithCode(0), "") << "a wait in progress";
    EXPECT_EXIT(wait_at_shutdown(false), testing::ExitedWithCode(0), "") << "a wait begun after";
}

}  // namespace
