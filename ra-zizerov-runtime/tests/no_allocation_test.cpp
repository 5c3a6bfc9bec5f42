// What real-time audio and MIDI callbacks call must not allocate.
#include <gtest/gtest.h>

#include <memory>

#include "allocation_counter.hpp"
#include "bv_gateway_runtime/clock/manual_clock.hpp"

namespace bv_gateway_runtime {
namespace {

TEST(RefClockReaders, ManualClockNowNeverAllocates) {
    const std::shared_ptr<RefClock> clock = std::make_shared<ManualClock>(0.0);
    EXPECT_EQ(rz_testing::allocations_during([&] { (void)clock->now_ref_ms(); }), 0u);
}

}  // namespace
}  // namespace bv_gateway_runtime
