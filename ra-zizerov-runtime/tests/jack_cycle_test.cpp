// A JACK output's cycle work on times of the test's own: which queued
// messages a cycle writes, where, and which it drops as stale; and when the
// server counts as stalled.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "midi/jack_cycle.hpp"

namespace {

using namespace bv_gateway_runtime::midi::port_layer;

void queue(ByteRing& ring, std::uint64_t due_usecs, std::uint8_t byte) {
    const OutgoingHeader header{due_usecs, 1};
    ASSERT_TRUE(ring.write(&header, sizeof header, &byte, 1));
}

struct Written {
    std::uint32_t offset;
    std::uint8_t byte;
    friend bool operator==(const Written&, const Written&) = default;
};

// A cycle of 480 frames standing for 10 ms from `start_usecs`, run at
// `now_usecs` (its start unless told); writes into `out`.
struct CycleRun {
    std::vector<Written> out;
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(64);
    std::uint32_t stale = 0;

    void run(ByteRing& ring, std::uint64_t start_usecs = 10'000'000, std::uint64_t now_usecs = 0) {
        const CycleSpan cycle{start_usecs, start_usecs + 10'000, 480};
        std::size_t used = 0;
        const auto now = now_usecs != 0 ? now_usecs : start_usecs;
        stale = drain_cycle(ring, cycle, now, [&](std::uint32_t offset, std::uint32_t size) -> std::uint8_t* {
            out.push_back({offset, 0});
            auto* at = bytes.data() + used;
            used += size;
            return at;
        });
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i].byte = bytes[i];
    }
};

TEST(JackCycle, WritesMessagesAtTheirFramesAndDropsStaleOnesInsteadOfABurst) {
    ByteRing ring(1024);
    queue(ring, 9'900'000, 1);   // 100 ms past: stale
    queue(ring, 9'959'000, 2);   // 41 ms past: stale
    queue(ring, 9'961'000, 3);   // 39 ms past: at the cycle's start
    queue(ring, 10'005'000, 4);  // inside: frame 240
    queue(ring, 10'002'000, 5);  // inside but earlier than the one before: not placed before it
    queue(ring, 10'010'000, 6);  // the next cycle's
    CycleRun cycle;
    cycle.run(ring);
    EXPECT_EQ(cycle.stale, 2u);
    EXPECT_EQ(cycle.out, (std::vector<Written>{{0, 3}, {240, 4}, {240, 5}}));

    CycleRun next;
    next.run(ring, 10'010'000);
    EXPECT_EQ(next.stale, 0u);
    EXPECT_EQ(next.out, (std::vector<Written>{{0, 6}}));
    EXPECT_EQ(ring.readable(), 0u);
}

// Ten seconds of quarter frames queued while the server stood still reach
// no port when it runs again, also while it runs the cycles it owes back to
// back (JACK's clock then lags the time the cycles run at).
TEST(JackCycle, AfterAStallStaleMessagesAreDroppedByTheTimeTheCycleRuns) {
    ByteRing ring(1 << 16);
    std::uint8_t piece = 0;
    for (std::uint64_t due = 1'000'000; due < 11'005'000; due += 8'333)
        queue(ring, due, piece++ & 0x7F);
    CycleRun owed;
    owed.run(ring, 1'000'000, 11'000'000);
    EXPECT_EQ(owed.stale, 2u);  // due within that cycle's 10 ms
    EXPECT_TRUE(owed.out.empty());
    CycleRun cycle;
    cycle.run(ring, 11'000'000);
    EXPECT_EQ(cycle.stale, 1194u);
    EXPECT_EQ(cycle.out.size(), 5u);  // due within the last 40 ms or in this cycle
}

TEST(JackCycle, TheServerStallsAfterFourHundredMillisecondsWithoutACycle) {
    CycleWatch watch(1'000'000);
    EXPECT_FALSE(watch.stalled(1'000'000));
    EXPECT_FALSE(watch.stalled(1'400'000));
    EXPECT_TRUE(watch.stalled(1'400'001));
    watch.note_cycle(1'395'000);
    EXPECT_FALSE(watch.stalled(1'400'001));
    EXPECT_TRUE(watch.stalled(1'795'001));
    // A cycle noted after the reading (another thread's clock ran behind) is no stall.
    EXPECT_FALSE(watch.stalled(1'000'000));
}

// A cycle that runs far from the instants JACK's clock gives it (one a
// server owes after a stall) stands for a period from the time it runs; one
// on time, for the instants JACK's clock gives it, unless the clock
// stretches it far beyond a period (as it does for a while after a stall):
// then for a period from its start.
TEST(JackCycle, ACycleOffTimeIsPlacedByTheTimeItRuns) {
    constexpr std::uint64_t kPeriod = 21'333;
    struct Case {
        std::uint64_t clock_span;
        std::uint64_t now;
        std::uint64_t start;
        std::uint64_t span;
    };
    for (const Case c : {Case{kPeriod, 1'030'000, 1'000'000, kPeriod}, Case{kPeriod, 970'000, 1'000'000, kPeriod},
                         Case{kPeriod, 1'030'001, 1'030'001, kPeriod}, Case{kPeriod, 969'999, 969'999, kPeriod},
                         Case{kPeriod, 5'000'000, 5'000'000, kPeriod}, Case{64'411, 2'025'312, 2'025'312, kPeriod},
                         Case{327'746, 1'000'874, 1'000'000, kPeriod}, Case{36'079, 1'000'000, 1'000'000, kPeriod},
                         Case{22'400, 1'010'000, 1'000'000, 22'400}, Case{17'000, 990'000, 1'000'000, 17'000}}) {
        const CycleSpan by_clock{1'000'000, 1'000'000 + c.clock_span, 1024};
        const CycleSpan placed = placed_span(by_clock, c.now, kPeriod);
        EXPECT_EQ(placed.start_usecs, c.start) << c.now;
        EXPECT_EQ(placed.end_usecs - placed.start_usecs, c.span) << c.now;
        EXPECT_EQ(placed.frames, 1024u);
    }
}

}  // namespace
