// The published clock's readers run on real-time audio and MIDI threads:
// they must not allocate.
#include <gtest/gtest.h>

#include "allocation_counter.hpp"
#include "bvtime_sync/clock/synced_clock.hpp"

namespace bvtime_sync {
namespace {

TEST(SyncedClockReaders, NeverAllocate) {
    SyncedClock clock;
    auto read_all = [&] {
        (void)clock.synced_now_predicted_ns();
        (void)clock.is_disciplined();
        (void)clock.drift_quality_ppm();
        (void)clock.anchor();
    };
    EXPECT_EQ(rz_testing::allocations_during(read_all), 0u);  // before the first publish
    clock.publish({1'000, 1e-6, 0.1, true});
    EXPECT_EQ(rz_testing::allocations_during(read_all), 0u);
    EXPECT_EQ(rz_testing::allocations_during([&] { clock.publish({2'000, 1e-6, 0.1, true}); }), 0u);
}

}  // namespace
}  // namespace bvtime_sync
