// The one place where JACK clients are opened and closed: calls run one at a
// time in the order handed over, and a call that does not return in time is
// left behind without holding up the callers after it.
#include <atomic>
#include <chrono>
#include <future>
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
    EXPECT_LT(Clock::now() - asked, 100ms);
    EXPECT_FALSE(later_ran.load());

    release.set_value();
    EXPECT_TRUE(
        test_support::eventually([&] { return lifecycle::left_behind() == 0 && later_ran.load(); }, 10s));
    EXPECT_TRUE(watched.expired()) << "what the call owned goes once it returned";
    EXPECT_TRUE(lifecycle::run([] {}, 5s));
}

}  // namespace
