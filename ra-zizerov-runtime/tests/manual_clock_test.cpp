/*
 * Checks that a manual clock reports its start value plus the monotonic time elapsed since it was
 * built. A settable time source gives exact readings for the first two tests, while the last one
 * polls the real system clock.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "bv_gateway_runtime/clock/manual_clock.hpp"

namespace bv_gateway_runtime {
namespace {

using bvtime_sync::platform::SettableTimeSource;

// A large reading that is not zero, so a clock that used the raw monotonic value instead of the
// difference would be far off.
constexpr std::int64_t boot_mono = 1'234'567'890'123;

TEST(ManualClock, RunsFromItsStartValueWithTheMonotonicClock) {
    struct Case {
        const char* name;
        double start_ms;
        std::int64_t elapsed_ns;
        double expected_ms;
    };
    const Case cases[] = {
        {"at once", 1e6, 0, 1'000'000.0},
        {"half a second later", 1e6, 500'000'000, 1'000'500.0},
        {"sub-millisecond part kept", 0.0, 2'000'000'250, 2000.00025},
        {"a day later", 0.0, 86'400'000'000'000, 86'400'000.0},
        {"monotonic clock behind the start counts as no time", 5.0, -3'000'000, 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto time = std::make_shared<SettableTimeSource>(boot_mono, 0);
        const ManualClock clock(c.start_ms, time);
        // Must come after the clock is built, since the reading at construction is its zero point.
        // 2'000'000'250 ns later it reads 2000.00025 ms.
        time->set_monotonic_ns(boot_mono + c.elapsed_ns);
        ASSERT_TRUE(clock.now_ref_ms());
        EXPECT_DOUBLE_EQ(*clock.now_ref_ms(), c.expected_ms);
    }
}

TEST(ManualClock, AlwaysLockedNeverSeededAndStopChangesNothing) {
    auto time = std::make_shared<SettableTimeSource>(boot_mono, 0);
    const std::shared_ptr<RefClock> clock = std::make_shared<ManualClock>(0.0, time);
    const bv_gateway_core::SourceClock perfect{0.0, 0.0, 0, bv_gateway_core::ClockLockState::Locked};
    EXPECT_EQ(clock->source_clock(), perfect);
    EXPECT_FALSE(clock->freq_from_seed());

    // Stopping twice is allowed, and time still runs on afterwards by the 40 ms set below.
    clock->stop();
    clock->stop();
    time->set_monotonic_ns(boot_mono + 40'000'000);
    EXPECT_DOUBLE_EQ(*clock->now_ref_ms(), 40.0);
    EXPECT_EQ(clock->source_clock(), perfect);
    EXPECT_FALSE(clock->freq_from_seed());
}

TEST(ManualClock, OnTheSystemClockItNeverGoesBackwards) {
    const ManualClock clock(1e6);
    double previous = *clock.now_ref_ms();
    EXPECT_GE(previous, 1e6);
    for (int i = 0; i < 100'000; ++i) {
        const double now = *clock.now_ref_ms();
        // Equal readings are accepted, as two calls may fall on the same tick.
        ASSERT_GE(now, previous);
        previous = now;
    }
}

}  // namespace
}  // namespace bv_gateway_runtime
