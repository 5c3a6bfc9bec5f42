// One writer publishes anchors while readers on other threads read them:
// a reader must never combine fields of two publishes. Every anchor the
// writer publishes satisfies ref = mono + D and quality = mono / 1000, so a
// mixed one shows. Bounded by the writer's publish count.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "bvtime_sync/clock/synced_clock.hpp"

namespace bvtime_sync {
namespace {

constexpr std::int64_t reference_minus_monotonic = 1'797'000'000'000'000'000;
constexpr int publishes = 20'000;
constexpr int readers = 4;
// A reader gives up after this many reads even if the writer never finished.
constexpr std::uint64_t max_reads = 50'000'000;

TEST(SyncedClockStress, ReadersNeverSeeAMixedAnchor) {
    auto time = std::make_shared<platform::SettableTimeSource>(0, 0);
    SyncedClock clock(time);
    auto publish = [&](std::int64_t k) {
        const std::int64_t mono = k * 1000;
        const std::int64_t offset = 7 * k;  // each publish moves the offset, so the wall clock moves too
        time->set_monotonic_ns(mono);
        time->set_realtime_ns(mono + reference_minus_monotonic - offset);
        clock.publish({offset, 0.0, static_cast<double>(k), (k % 2) == 0});
    };
    publish(1);

    std::atomic<int> started{0};
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> mixed{0};
    std::atomic<std::uint64_t> out_of_range{0};
    std::atomic<std::uint64_t> reads{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            started.fetch_add(1, std::memory_order_relaxed);
            std::uint64_t n = 0;
            do {
                const ClockAnchor a = *clock.anchor();
                if (a.ref_ns - a.mono_ns != reference_minus_monotonic ||
                    a.quality_ppm != static_cast<double>(a.mono_ns / 1000) || a.rate != 0.0) {
                    mixed.fetch_add(1, std::memory_order_relaxed);
                }
                // With rate 0 the prediction is the reader's monotonic time plus D
                // whichever anchor it read.
                const std::int64_t before = time->monotonic_ns();
                const std::int64_t predicted = clock.synced_now_predicted_ns() - reference_minus_monotonic;
                const std::int64_t after = time->monotonic_ns();
                if (predicted < before || predicted > after)
                    out_of_range.fetch_add(1, std::memory_order_relaxed);
                (void)clock.drift_quality_ppm();
            } while (++n < max_reads && !done.load(std::memory_order_relaxed));
            reads.fetch_add(n, std::memory_order_relaxed);
        });
    }
    // The writer starts once every reader runs (threads start, but give up
    // waiting after a while rather than hang).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (started.load(std::memory_order_relaxed) < readers && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    for (std::int64_t k = 2; k <= publishes; ++k)
        publish(k);
    done.store(true, std::memory_order_relaxed);
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(mixed.load(), 0u);
    EXPECT_EQ(out_of_range.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(clock.anchor()->mono_ns, publishes * 1000);
}

}  // namespace
}  // namespace bvtime_sync
