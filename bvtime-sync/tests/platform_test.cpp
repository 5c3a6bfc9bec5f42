/*
 * Checks two time sources: the system one against the std::chrono clocks read just before it,
 * within a tolerance, and the settable one by exact arithmetic, since its two clocks change by
 * calls alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "bvtime_sync/platform.hpp"

namespace bvtime_sync::platform {
namespace {

TEST(SystemTimeSource, ReadsTheOperatingSystemClocksInNanoseconds) {
    const TimeSource& time = *system_time_source();
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // Half a second leaves room for a pause between the two reads. At today's epoch values a
    // double steps by 256 ns, far below that.
    EXPECT_NEAR(static_cast<double>(time.realtime_ns()), static_cast<double>(wall), 0.5e9);
    const auto steady = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    EXPECT_NEAR(static_cast<double>(time.monotonic_ns()), static_cast<double>(steady), 0.5e9);

    std::int64_t previous = time.monotonic_ns();
    for (int i = 0; i < 10'000; ++i) {
        const std::int64_t now = time.monotonic_ns();
        // Equal readings pass, as two calls can fall within one clock tick.
        ASSERT_GE(now, previous);
        previous = now;
    }
    EXPECT_EQ(system_time_source().get(), system_time_source().get());
}

TEST(SettableTimeSource, MovesOnlyWhenTold) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    SettableTimeSource time(10, 20);
    EXPECT_EQ(time.monotonic_ns(), 10);
    EXPECT_EQ(time.realtime_ns(), 20);
    time.advance_ns(5);
    EXPECT_EQ(time.monotonic_ns(), 15);
    EXPECT_EQ(time.realtime_ns(), 25);
    // the wall clock can be set alone, as an operator or a time daemon does
    time.set_realtime_ns(-2'000'000'000);
    EXPECT_EQ(time.monotonic_ns(), 15);
    EXPECT_EQ(time.realtime_ns(), -2'000'000'000);
    time.set_monotonic_ns(max - 1);
    // One step from the top, adding 10 stops at max instead of overflowing, while the wall clock
    // still takes all 10: -2'000'000'000 + 10 = -1'999'999'990.
    time.advance_ns(10);
    EXPECT_EQ(time.monotonic_ns(), max);
    EXPECT_EQ(time.realtime_ns(), -1'999'999'990);
}

}  // namespace
}  // namespace bvtime_sync::platform
