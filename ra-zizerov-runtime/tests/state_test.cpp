/*
 * Tests the state object that the supervisor, the session and the other parts of the bridge share.
 * It covers the empty starting state, the restart signal held jointly with the mapping cell, the
 * wake-ups sent by a shutdown, and what happens to a locked slot whose holder threw. Signals work
 * as stored permits: a notification wakes a waiter or, with nobody waiting, stays until it is
 * taken. Shutdown has to set its flag before it notifies, since a woken waiter looks at the flag
 * at once.
 */
#include "bv_gateway_runtime/state/shared.hpp"

#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bv_gateway_runtime/support/executor.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bv_gateway_runtime::Executor;
using bv_gateway_runtime::Shared;
using bv_gateway_runtime::Signal;

// What a waiter saw of the shutting-down flag when it woke.
asio::awaitable<void> wait_and_look(Signal& signal, const Shared& shared, std::promise<bool>& saw_flag) {
    co_await signal.wait();
    saw_flag.set_value(shared.shutting_down.load());
}

TEST(Shared, StartsEmpty) {
    // Taken before construction, so that the start time can be bracketed between two readings of
    // the same clock.
    const auto before = std::chrono::steady_clock::now();
    Shared shared("dir/config.toml");
    EXPECT_EQ(shared.config_path, "dir/config.toml");
    EXPECT_GE(shared.started, before);
    EXPECT_LE(shared.started, std::chrono::steady_clock::now());
    EXPECT_FALSE(shared.config.lock()->has_value());
    EXPECT_FALSE(shared.config_error.lock()->has_value());
    EXPECT_FALSE(shared.session.lock()->has_value());
    EXPECT_FALSE(shared.session_error.lock()->has_value());
    EXPECT_FALSE(shared.provisioner.lock()->has_value());
    EXPECT_FALSE(shared.restart_pending.load());
    EXPECT_FALSE(shared.shutting_down.load());
    EXPECT_EQ(shared.pairing_generation->load(), 0U);
    EXPECT_FALSE(shared.wake_signal.has_permit());
    EXPECT_FALSE(shared.restart_signal->has_permit());
    EXPECT_EQ(shared.mapping.snapshot(), std::nullopt);
    EXPECT_EQ(shared.mapping.bound_display_id(), std::nullopt);
}

TEST(Shared, TheMappingHolderFiresTheVerySignalSharedHolds) {
    Shared shared("config.toml");
    ASSERT_EQ(shared.mapping.restart_signal(), shared.restart_signal);
    // The cell refers to the signal through a pointer, so even a const copy notifies the one that
    // Shared holds.
    const bv_gateway_runtime::MappingCell copy = shared.mapping;
    copy.restart_signal()->notify();
    EXPECT_TRUE(shared.restart_signal->has_permit());
}

TEST(Shared, BeginShutdownWakesBothWaitersWithTheFlagAlreadySet) {
    Executor executor;
    Shared shared("config.toml");
    std::promise<bool> supervisor;
    std::promise<bool> session;
    executor.spawn(wait_and_look(shared.wake_signal, shared, supervisor));
    executor.spawn(wait_and_look(*shared.restart_signal, shared, session));
    // Gives both coroutines time to suspend in their wait, which is the case meant here. A late
    // one would find the stored permit instead.
    std::this_thread::sleep_for(100ms);
    shared.begin_shutdown();
    auto supervisor_saw = supervisor.get_future();
    auto session_saw = session.get_future();
    // Bounded, so a lost wake-up fails the test instead of blocking it in get.
    ASSERT_EQ(supervisor_saw.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(session_saw.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(supervisor_saw.get());
    EXPECT_TRUE(session_saw.get());
    // Each notification was used up by its waiter, so nothing is left to wake a later wait by
    // mistake.
    EXPECT_FALSE(shared.wake_signal.has_permit());
    EXPECT_FALSE(shared.restart_signal->has_permit());
}

TEST(Shared, BeginShutdownWithNobodyWaitingLeavesAPermitOnEachSignal) {
    Shared shared("config.toml");
    shared.begin_shutdown();
    // A repeated call must do no harm: the flag stays set and each signal still holds a permit.
    shared.begin_shutdown();
    EXPECT_TRUE(shared.shutting_down.load());
    EXPECT_TRUE(shared.wake_signal.has_permit());
    EXPECT_TRUE(shared.restart_signal->has_permit());
}

// Poisons a slot (its holder stops while holding it) and returns the label
// and slot name that its next taker stops with.
template <class T>
std::pair<std::string, std::string> stop_after_poisoning(common::LabelledMutex<T>& slot) {
    // The throw has to happen while the guard is in scope, because it is the guard's destruction
    // during unwinding that poisons the slot.
    EXPECT_THROW(
        {
            auto held = slot.lock();
            throw std::runtime_error("holder stopped");
        },
        std::runtime_error);
    try {
        (void)slot.lock();
    } catch (const common::LockPoisoned& stopped) {
        return {stopped.what(), stopped.slot()};
    }
    // Reached only if the second lock succeeded. The empty pair returned then also fails the
    // comparison in the caller.
    ADD_FAILURE() << "a poisoned slot was taken";
    return {};
}

// Every slot stops its taker with the label the program prints; the two
// error-text slots print the same "lock" and differ only by slot name.
TEST(Shared, APoisonedSlotStopsWhoeverTakesItWithItsLabelAndNamesTheSlot) {
    Shared shared("config.toml");
    // The slots are poisoned one after another, and each entry pairs what() with slot(), in the
    // same order as the expected list below.
    const std::vector<std::pair<std::string, std::string>> stops = {
        stop_after_poisoning(shared.config),      stop_after_poisoning(shared.config_error),
        stop_after_poisoning(shared.session),     stop_after_poisoning(shared.session_error),
        stop_after_poisoning(shared.provisioner),
    };
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"config lock", "config lock"},       {"lock", "Shared::config_error"},
        {"session lock", "session lock"},     {"lock", "Shared::session_error"},
        {"provision lock", "provision lock"},
    };
    EXPECT_EQ(stops, expected);
}

}  // namespace
