// LTC leg positions (pre-roll start, loops, show end) and the last emitted
// timecode.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixtures.hpp"

namespace bv_gateway_core {
namespace {

using namespace engine_fixtures;  // NOLINT(google-build-using-namespace)

// Two LTC legs at different rates show which one a query picks: position_now takes the first leg
// of the kind, position_now_for the leg whose kind and id both match.
TEST(PositionNow, FindsTheLegAndStartsRollingAtThePrerollStart) {
    OutputEngine engine;
    auto start = start_at(1, 10000, 0);
    // The roll begins at 10000 - 2000 = 8000, so 7999 is the last whole millisecond at which the
    // engine is still armed.
    start.preroll_ms = 2000;
    const std::vector<OutputLeg> legs = {mtc_leg("M", FrameRate::Fps30), ltc_leg("L1", FrameRate::Fps25),
                                         ltc_leg("L2", FrameRate::Fps2997Df)};
    ASSERT_EQ(engine.apply_start(start, legs, good_clock(), 0.0), Applied::Accepted);

    EXPECT_EQ(engine.position_now(OutputKind::Ltc, 7999.0), std::nullopt);  // armed
    EXPECT_TRUE(engine.state().is<RollState::Preroll>());
    // Rolls from the pre-roll start: LTC gets negative positions before the anchor.
    EXPECT_EQ(engine.position_now(OutputKind::Ltc, 8000.0),
              (LegPosition{false, 0.0, 0.0, -2000.0, OutputKind::Ltc, FrameRate::Fps25}));
    EXPECT_TRUE(engine.state().is<RollState::Rolling>());
    EXPECT_EQ(engine.next_due_ref_ms(), 10000.0);  // MTC silent until position 0

    EXPECT_EQ(engine.position_now_for(OutputKind::Ltc, "L2", 10500.0),
              (LegPosition{false, 0.0, 0.0, 500.0, OutputKind::Ltc, FrameRate::Fps2997Df}));
    EXPECT_EQ(engine.position_now_for(OutputKind::Ltc, "M", 10500.0), std::nullopt);  // kind must match too
    // Ids are compared with case, so "l1" does not find "L1".
    EXPECT_EQ(engine.position_now_for(OutputKind::Ltc, "l1", 10500.0), std::nullopt);
    EXPECT_EQ(engine.position_now(OutputKind::Mtc, 10500.0)->rate, FrameRate::Fps30);
    EXPECT_EQ(engine.position_now(OutputKind::Artnet, 10500.0), std::nullopt);
}

// The anchor puts position 0 at reference time 0, so the time asked for equals the position before
// looping. The region runs from 10000 to 15000, and each completed pass takes 5000 off: 19999 has
// one pass behind it and maps to 14999.
TEST(PositionNow, MapsIntoTheLoop) {
    struct Case {
        std::optional<std::uint64_t> count;
        std::optional<std::int64_t> ends_at;
        double position;
        double loops;
        double mapped;
    };
    // In the last case 22000 lies 2.4 periods past the restart point, but a count of 1 allows one
    // jump only, giving 22000 - 5000 = 17000.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 9000.0, 0.0, 9000.0},
        {std::nullopt, std::nullopt, 14999.0, 0.0, 14999.0},
        {std::nullopt, std::nullopt, 14999.9995, 1.0, 9999.9995},  // 0.001 ms short of the end counts
        {std::nullopt, std::nullopt, 15000.0, 1.0, 10000.0},
        {std::nullopt, std::nullopt, 19999.0, 1.0, 14999.0},
        {std::nullopt, std::nullopt, 20000.0, 2.0, 10000.0},
        {1, 40000, 22000.0, 1.0, 17000.0},  // past the count the position runs on
    };
    for (const Case& c : cases) {
        OutputEngine engine;
        const auto start = with_loop(start_at(1, 0, 0), c.count, 10000, 5000, c.ends_at);
        engine.apply_start(start, {ltc_leg("L", FrameRate::Fps25)}, good_clock(), 0.0);
        const auto at = engine.position_now(OutputKind::Ltc, c.position);
        ASSERT_TRUE(at) << c.position;
        // True from the start of the roll, even at 9000 where no pass has been made; the flag says
        // that the plan has a loop, not that a jump has happened.
        EXPECT_TRUE(at->looping);
        EXPECT_EQ(at->loops, c.loops) << c.position;
        EXPECT_EQ(at->loop_period_ms, 5000.0);
        EXPECT_DOUBLE_EQ(at->position_ms, c.mapped) << c.position;
    }
}

// Position 60020 falls at reference time 1000 + (60020 - 59800) = 1220. At 25 fps quarter frames
// are 10 ms apart, so the timecode that starts at position 60000 has its eight pieces due from
// 1200 to 1270 and the show ends in the middle of them.
TEST(PositionNow, ShowEndStopsFromTheLtcSideWithMtcPiecesQueued) {
    OutputEngine engine;
    const std::vector<OutputLeg> legs = {mtc_leg("M", FrameRate::Fps25), ltc_leg("L", FrameRate::Fps25)};
    engine.apply_start(ending_at(start_at(1, 1000, 59800), 60020), legs, good_clock(), 1000.0);
    for (double now = 1000.0; now <= 1210.0; now += 10.0)
        engine.pop_due(now);  // MTC up to piece 1 of 00:01:00:00

    EXPECT_TRUE(engine.position_now_for(OutputKind::Ltc, "L", 1219.9));
    // A leg that is not there answers none and stops nothing, even past the end.
    EXPECT_EQ(engine.position_now_for(OutputKind::Ltc, "other", 1230.0), std::nullopt);
    EXPECT_TRUE(engine.state().is<RollState::Rolling>());

    // The end is exclusive: 1219.9 still had a position, while exactly 1220 has none, and this
    // query itself moves the engine to Stopped.
    EXPECT_EQ(engine.position_now_for(OutputKind::Ltc, "L", 1220.0), std::nullopt);
    EXPECT_EQ(engine.state(), RollState(RollState::Stopped{"show_complete"}));
    ASSERT_EQ(Internals::queue(engine).size(), 6u);  // pieces 2 to 7
    // A stopped engine keeps reporting and handing out the pieces already queued, so the receiver
    // gets a whole timecode and not a torn one.
    EXPECT_EQ(engine.next_due_ref_ms(), 1220.0);
    const auto rest = engine.pop_due(1300.0);
    ASSERT_EQ(rest.size(), 6u);
    // The upper four bits of a quarter-frame data byte hold the piece number.
    EXPECT_EQ(rest.front().data[0] >> 4, 2);
    EXPECT_EQ(rest.back().data[0] >> 4, 7);
    EXPECT_EQ(engine.position_now(OutputKind::Ltc, 1300.0), std::nullopt);
}

TEST(LastEmitted, FollowsTheFirstLegOnly) {
    const Timecode hour{FrameRate::Fps25, 1, 0, 0, 0};
    OutputEngine engine;
    EXPECT_EQ(engine.last_emitted(), std::nullopt);
    EXPECT_EQ(engine.last_emitted_frames(), std::nullopt);
    engine.note_emitted(OutputKind::Ltc, hour, 5.0);  // no plan: nothing
    EXPECT_EQ(engine.last_emission(), std::nullopt);

    const std::vector<OutputLeg> legs = {ltc_leg("L", FrameRate::Fps25), ltc_leg("L2", FrameRate::Fps25)};
    engine.apply_start(start_at(1, 0, 0), legs, good_clock(), 0.0);
    engine.note_emitted_for(OutputKind::Ltc, "L2", hour, 1.0);  // not the first leg
    // The id is that of the first leg but the kind is not, and both have to match.
    engine.note_emitted_for(OutputKind::Mtc, "L", hour, 1.0);
    engine.note_emitted(OutputKind::Mtc, hour, 1.0);
    EXPECT_EQ(engine.last_emission(), std::nullopt);

    struct Case {
        double position;
        std::int64_t whole_ms;
    };
    // The position is cut toward zero, so -0.9 gives 0 where rounding down would give -1. NaN
    // becomes 0 and values out of range stop at the int64 limits; a plain cast of those would be
    // undefined behaviour.
    const Case cases[] = {
        {3600000.9, 3600000},
        {-0.9, 0},
        {-40.0, -40},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e300, std::numeric_limits<std::int64_t>::max()},
        {-std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::min()},
    };
    for (const Case& c : cases) {
        engine.note_emitted_for(OutputKind::Ltc, "L", hour, c.position);
        // The label is kept apart from the position: it stays one hour, 25 * 3600 = 90000 frames,
        // whatever position is reported with it.
        EXPECT_EQ(engine.last_emitted(), (std::pair<std::int64_t, std::string>{c.whole_ms, "01:00:00:00"}));
        EXPECT_EQ(engine.last_emitted_frames(),
                  (std::pair<std::uint64_t, FrameRate>{90000, FrameRate::Fps25}));
    }

    // Drop-frame numbering skips labels ;00 and ;01 at minute one, so ;02 is frame 1800, which
    // starts at 1800 * 1001 / 30 = 60060 ms.
    const Timecode df{FrameRate::Fps2997Df, 0, 1, 0, 2};
    engine.note_emitted(OutputKind::Ltc, df, 60060.0);
    EXPECT_EQ(engine.last_emitted(), (std::pair<std::int64_t, std::string>{60060, "00:01:00;02"}));
    EXPECT_EQ(engine.last_emitted_frames(),
              (std::pair<std::uint64_t, FrameRate>{1800, FrameRate::Fps2997Df}));

    // Never cleared: a stop and a new timeline leave it.
    engine.apply_stop(stop_of(2));
    // The new plan's first leg is an MTC leg that has emitted nothing yet, so the old LTC timecode
    // is still the latest one.
    engine.apply_start(start_at(3, 0, 0), {mtc_leg("M", FrameRate::Fps30)}, good_clock(), 0.0);
    EXPECT_EQ(engine.last_emitted()->second, "00:01:00;02");
}

}  // namespace
}  // namespace bv_gateway_core
