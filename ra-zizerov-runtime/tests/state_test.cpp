#include "bv_gateway_runtime/state/shared.hpp"

#include <future>
#include <stdexcept>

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
    std::this_thread::sleep_for(100ms);
    shared.begin_shutdown();
    auto supervisor_saw = supervisor.get_future();
    auto session_saw = session.get_future();
    ASSERT_EQ(supervisor_saw.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(session_saw.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(supervisor_saw.get());
    EXPECT_TRUE(session_saw.get());
    EXPECT_FALSE(shared.wake_signal.has_permit());
    EXPECT_FALSE(shared.restart_signal->has_permit());
}

TEST(Shared, BeginShutdownWithNobodyWaitingLeavesAPermitOnEachSignal) {
    Shared shared("config.toml");
    shared.begin_shutdown();
    shared.begin_shutdown();
    EXPECT_TRUE(shared.shutting_down.load());
    EXPECT_TRUE(shared.wake_signal.has_permit());
    EXPECT_TRUE(shared.restart_signal->has_permit());
}

TEST(Shared, APoisonedSlotStopsWhoeverTakesItWithItsLabel) {
    Shared shared("config.toml");
    EXPECT_THROW(
        {
            auto session = shared.session.lock();
            throw std::runtime_error("holder stopped");
        },
        std::runtime_error);
    try {
        (void)shared.session.lock();
        FAIL();
    } catch (const common::LockPoisoned& stopped) {
        EXPECT_STREQ(stopped.what(), "session lock");
    }
    EXPECT_EQ(shared.config_error.label(), "lock");
    EXPECT_EQ(shared.session_error.label(), "lock");
    EXPECT_EQ(shared.provisioner.label(), "provision lock");
    EXPECT_EQ(shared.config.label(), "config lock");
}

}  // namespace
