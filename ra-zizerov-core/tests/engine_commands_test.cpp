// Start and stop commands: stale checks, refusals in their order, new
// timelines with pre-roll, pause and resume, re-anchors, stops and the plan.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/broken_invariant.hpp"
#include "engine_fixtures.hpp"

namespace bv_gateway_core {
namespace {

using namespace engine_fixtures;  // NOLINT(google-build-using-namespace)

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// At 25 fps a frame lasts 40 ms and a quarter frame 10 ms; the times and offsets in the tests
// below rest on these two numbers.
const std::vector<OutputLeg> kLegs25 = {mtc_leg("A", FrameRate::Fps25)};
// 25 ms after the anchor at 10000, so between piece 2, due at 10020, and piece 3, due at 10030.
constexpr double kNow = 10025.0;  // the setups below leave the engine here

// Rolling from ref 10000 at position 0, the sequence begun (pieces 0 to 2 sent).
OutputEngine rolling_mid_sequence(OutputClass output_class) {
    OutputEngine engine = rolling(start_at(1, 10000, 0, output_class), kLegs25);
    // Takes the pieces due at 10000, 10010 and 10020. Pieces 3 to 7 of the eight-piece sequence
    // are still to come, which is what a later cut has to queue.
    engine.pop_due(10020.0);
    return engine;
}

// Pre-roll would begin at 60000 - 2000 = 58000, well after kNow, so the engine holds a plan but
// does not roll yet.
OutputEngine armed(OutputClass output_class) {
    OutputEngine engine;
    auto start = start_at(1, 60000, 0, output_class);
    start.preroll_ms = 2000;
    engine.apply_start(start, kLegs25, good_clock(), kNow);
    return engine;
}

// Uses up seq 2, so a start that is to be accepted after this needs seq 3 or higher.
OutputEngine stopped(OutputClass output_class) {
    OutputEngine engine = rolling_mid_sequence(output_class);
    engine.apply_stop(stop_of(2));
    return engine;
}

// What a refused or ignored command must leave untouched.
struct Snapshot {
    // Copies the values out, so the snapshot does not follow the engine when the command runs. Of
    // the plan it keeps the timeline id alone, empty when there is no plan.
    explicit Snapshot(const OutputEngine& e)
        : last_output_seq(e.last_output_seq()),
          state(e.state()),
          anchor(Internals::anchor(e)),
          slew_target(Internals::slew_target(e)),
          queue(Internals::queue(e)),
          timeline_id(e.plan() ? std::optional(e.plan()->timeline_id) : std::nullopt) {}
    std::optional<std::uint64_t> last_output_seq;
    RollState state;
    TimelineAnchor anchor;
    std::optional<TimelineAnchor> slew_target;
    std::vector<MidiEvent> queue;
    std::optional<std::string> timeline_id;
    // The defaulted comparison takes in every member, so a member added above is checked without
    // further work.
    bool operator==(const Snapshot&) const = default;
};

// The table fixes the order of the checks where a start breaks several rules: stale seq, then
// unsupported rate or loop period, then a loop under a drone plan, then another timeline or output
// while a drone plan rolls, then a drone pause, and last the seek step. A pause of another
// timeline on a rolling drone plan therefore reports the new timeline, not the pause.
TEST(ApplyStart, ChecksInOrderAndRefusalsChangeNothing) {
    using Setup = std::function<OutputEngine()>;
    // The setups are functions rather than engines, so that no case sees the changes of another.
    const Setup fresh = [] { return OutputEngine{}; };
    const Setup drone_rolling = [] { return rolling_mid_sequence(OutputClass::DroneShow); };
    const Setup general_rolling = [] { return rolling_mid_sequence(OutputClass::General); };
    const Setup drone_armed = [] { return armed(OutputClass::DroneShow); };
    const Setup drone_stopped = [] { return stopped(OutputClass::DroneShow); };
    // No command pauses a drone plan; the state is set directly.
    const Setup drone_paused = [] {
        OutputEngine engine = rolling_mid_sequence(OutputClass::DroneShow);
        Internals::state(engine) = RollState::Paused{};
        return engine;
    };

    using Edit = std::function<void(OutputTimelineStart&)>;
    // A rate of 0 or below counts as a pause. So -1e9 is accepted on a general plan, while 1e9 is
    // refused as too fast and minus infinity as not finite.
    const auto rate = [](double r) {
        return Edit([r](OutputTimelineStart& s) { s.anchor.timeline_rate = r; });
    };
    // The loop has no count and restarts at 0. A period of 1 is the smallest accepted here, and 0
    // is refused before the class is looked at.
    const auto loop = [](std::int64_t period) {
        return Edit([period](OutputTimelineStart& s) { s = with_loop(s, std::nullopt, 0, period); });
    };
    // For a pause of the same timeline the class of the plan in force decides; for another
    // timeline the class in the start does. These two edits set the start's class apart from the
    // plan's to show it.
    const Edit drone = [](OutputTimelineStart& s) { s.output.output_class = OutputClass::DroneShow; };
    const Edit general = [](OutputTimelineStart& s) { s.output.output_class = OutputClass::General; };
    const Edit paused = [](OutputTimelineStart& s) { s.anchor.state = AnchorState::Paused; };
    const Edit other_timeline = [](OutputTimelineStart& s) { s.anchor.timeline_id = "tl-2"; };
    const Edit other_output = [](OutputTimelineStart& s) { s.output.output_id = "out-2"; };
    // Moves the position and leaves the reference time, so at an unchanged rate the start is off
    // the rolling position by exactly this many milliseconds.
    const auto shifted = [](std::int64_t ms) {
        return Edit([ms](OutputTimelineStart& s) { s.anchor.timeline_position_ms += ms; });
    };
    // The list is captured by value because the returned edit outlives the argument. Edits run
    // from left to right on the same start.
    const auto all = [](std::vector<Edit> edits) {
        return Edit([edits](OutputTimelineStart& s) {
            for (const Edit& e : edits)
                e(s);
        });
    };

    // The seq has to fit the setup: 2 is new after the rolling and armed setups, 3 after the
    // stopped one. Lower numbers are used on purpose for the stale cases.
    struct Case {
        const char* name;
        Setup setup;
        std::uint64_t seq;
        Edit edit;
        std::vector<OutputLeg> legs;
        // For a rolling drone plan the limits are one frame and 1000 ppm: 40 ms off is accepted
        // and 41 refused, 500 ppm is accepted and 2000 refused. A changed leg rate or an added leg
        // counts as a step too, a new leg name does not.
        Applied expected;
    };
    // Every start is for timeline "tl" on "out" anchored at ref 10000, position 0,
    // with the class of the plan in force, unless edited.
    const Case cases[] = {
        {"NaN rate", fresh, 1, rate(kNaN), kLegs25, Applied::Refused("unsupported_timeline_math")},
        {"infinite rate", fresh, 1, rate(kInf), kLegs25, Applied::Refused("unsupported_timeline_math")},
        {"minus infinite rate", fresh, 1, rate(-kInf), kLegs25,
         Applied::Refused("unsupported_timeline_math")},
        // Faster than the outputs follow: the rolling timeline keeps its roll.
        {"rate 1e9", general_rolling, 2, rate(1e9), kLegs25, Applied::Refused("unsupported_timeline_math")},
        {"rate just over the fastest", fresh, 1, rate(std::nextafter(OutputEngine::kMaxTimelineRate, kInf)),
         kLegs25, Applied::Refused("unsupported_timeline_math")},
        {"the fastest rate", fresh, 1, rate(OutputEngine::kMaxTimelineRate), kLegs25, Applied::Accepted},
        {"rate -1e9 pauses", general_rolling, 2, rate(-1e9), kLegs25, Applied::Accepted},
        {"equal seq is stale even when refusable", drone_rolling, 1, rate(kNaN), kLegs25,
         Applied::IgnoredStale},
        {"older seq is stale", drone_stopped, 1, {}, kLegs25, Applied::IgnoredStale},
        {"loop period 0", fresh, 1, loop(0), kLegs25, Applied::Refused("unsupported_timeline_math")},
        {"loop period exactly 1", fresh, 1, loop(1), kLegs25, Applied::Accepted},
        {"loop period 0 before drone loop", fresh, 1, all({drone, loop(0)}), kLegs25,
         Applied::Refused("unsupported_timeline_math")},
        {"non-finite rate before drone loop", fresh, 1, all({drone, loop(5000), rate(kNaN)}), kLegs25,
         Applied::Refused("unsupported_timeline_math")},
        {"drone loop", fresh, 1, all({drone, loop(5000)}), kLegs25,
         Applied::Refused("loop_unsupported_under_locked_output")},
        {"loop while a drone plan is armed", drone_armed, 2, all({general, loop(5000)}), kLegs25,
         Applied::Refused("loop_unsupported_under_locked_output")},
        {"loop while a drone plan rolls", drone_rolling, 2, all({general, loop(5000)}), kLegs25,
         Applied::Refused("loop_unsupported_under_locked_output")},
        {"loop while a drone plan is paused", drone_paused, 2, all({general, loop(5000)}), kLegs25,
         Applied::Refused("loop_unsupported_under_locked_output")},
        {"loop after a drone plan stopped", drone_stopped, 3, all({general, loop(5000)}), kLegs25,
         Applied::Accepted},
        {"drone rolling: other timeline", drone_rolling, 2, other_timeline, kLegs25,
         Applied::Refused("refused_new_timeline_while_rolling")},
        {"drone rolling: other output", drone_rolling, 2, other_output, kLegs25,
         Applied::Refused("refused_new_timeline_while_rolling")},
        {"drone rolling: pause of another timeline", drone_rolling, 2, all({other_timeline, paused}), kLegs25,
         Applied::Refused("refused_new_timeline_while_rolling")},
        {"drone armed: new timeline re-arms", drone_armed, 2, other_timeline, kLegs25, Applied::Accepted},
        {"drone rolling: pause", drone_rolling, 2, paused, kLegs25,
         Applied::Refused("refused_pause_drone_class")},
        {"drone rolling: rate 0", drone_rolling, 2, rate(0.0), kLegs25,
         Applied::Refused("refused_pause_drone_class")},
        {"drone rolling: negative rate", drone_rolling, 2, rate(-1.0), kLegs25,
         Applied::Refused("refused_pause_drone_class")},
        {"general rolling: drone pause of another timeline", general_rolling, 2,
         all({drone, other_timeline, paused}), kLegs25, Applied::Refused("refused_pause_drone_class")},
        {"general rolling: same-timeline pause tests the plan's class", general_rolling, 2,
         all({drone, paused}), kLegs25, Applied::Accepted},
        {"drone rolling: 5 frames off", drone_rolling, 2, shifted(200), kLegs25,
         Applied::Refused("refused_seek_step")},
        {"drone rolling: half a frame off", drone_rolling, 2, shifted(20), kLegs25, Applied::Accepted},
        {"drone rolling: exactly one frame off", drone_rolling, 2, shifted(40), kLegs25, Applied::Accepted},
        {"drone rolling: just over one frame off", drone_rolling, 2, shifted(41), kLegs25,
         Applied::Refused("refused_seek_step")},
        {"drone rolling: rate 2000 ppm off", drone_rolling, 2, rate(1.002), kLegs25,
         Applied::Refused("refused_seek_step")},
        {"drone rolling: rate 500 ppm off", drone_rolling, 2, rate(1.0005), kLegs25, Applied::Accepted},
        {"drone rolling: leg rate changed",
         drone_rolling,
         2,
         {},
         {mtc_leg("A", FrameRate::Fps30)},
         Applied::Refused("refused_seek_step")},
        {"drone rolling: leg added",
         drone_rolling,
         2,
         {},
         {mtc_leg("A", FrameRate::Fps25), ltc_leg("L", FrameRate::Fps25)},
         Applied::Refused("refused_seek_step")},
        {"drone rolling: leg renamed only",
         drone_rolling,
         2,
         {},
         {mtc_leg("B", FrameRate::Fps25)},
         Applied::Accepted},
    };
    for (const Case& c : cases) {
        OutputEngine engine = c.setup();
        // The start takes the class of the plan in force by default, so a case says so when the
        // two are to differ.
        auto start =
            start_at(c.seq, 10000, 0, engine.plan() ? engine.plan()->output_class : OutputClass::General);
        // Cases that send the start unchanged have an empty edit, and calling an empty
        // std::function throws.
        if (c.edit) c.edit(start);
        // Taken after the setup and right before the command, so any difference found later comes
        // from the command.
        const Snapshot before(engine);
        const Applied applied = engine.apply_start(start, c.legs, good_clock(), kNow);
        EXPECT_EQ(applied, c.expected) << c.name;
        if (applied == Applied::Accepted) {
            EXPECT_EQ(engine.last_output_seq(), c.seq) << c.name;
        } else {
            // This covers the seq as well: a refused start must not record its number.
            EXPECT_TRUE(Snapshot(engine) == before) << c.name;
        }
    }
}

// A refusal must not use up the seq, or a corrected start with the same number would be ignored as
// stale.
TEST(ApplyStart, RefusedSeqMayBeSentAgain) {
    OutputEngine engine;
    auto start = start_at(5, 10000, 0);
    start.anchor.timeline_rate = kNaN;
    EXPECT_EQ(engine.apply_start(start, kLegs25, good_clock(), 0.0),
              Applied::Refused("unsupported_timeline_math"));
    EXPECT_EQ(engine.last_output_seq(), std::nullopt);
    EXPECT_TRUE(engine.state().is<RollState::Idle>());
    // Only the rate changes; the seq stays 5.
    start.anchor.timeline_rate = 1.0;
    EXPECT_EQ(engine.apply_start(start, kLegs25, good_clock(), 0.0), Applied::Accepted);
    EXPECT_EQ(engine.last_output_seq(), 5u);
}

// The pre-roll begins at the reference time less the pre-roll length, but not before now.
TEST(ApplyStart, NewTimelineArmsAtTheLaterOfPrerollStartAndNow) {
    struct Case {
        const char* name;
        std::int64_t anchor_ref;
        std::optional<std::uint64_t> preroll;
        double start_at;
    };
    const double now = 100000.0;
    // With now at 100000: 105000 - 2000 = 103000 lies ahead and is kept, 105000 - 20000 = 85000 is
    // past and becomes now, 130000 - 20000 = 110000 is kept, and an anchor at 90000 without
    // pre-roll becomes now.
    const Case cases[] = {
        {"5 s ahead, 2 s pre-roll", 105000, 2000, 103000.0},
        {"5 s ahead, default 20 s pre-roll", 105000, std::nullopt, now},
        {"30 s ahead, default pre-roll", 130000, std::nullopt, 110000.0},
        {"anchor in the past", 90000, 0, now},
    };
    for (const Case& c : cases) {
        OutputEngine engine;
        auto start = start_at(7, c.anchor_ref, 3600000);
        // An empty value leaves the length to the engine's default of 20000 ms, while 0 is a real
        // length and means no pre-roll.
        start.preroll_ms = c.preroll;
        start.armed_requirements = ArmedRequirements{1.0, 1.0, 1000};
        ASSERT_EQ(engine.apply_start(start, kLegs25, good_clock(), now), Applied::Accepted) << c.name;
        EXPECT_EQ(engine.state(), RollState(RollState::Preroll{c.start_at})) << c.name;
        // The anchor is stored as commanded, even when it lies in the past; only the time of
        // arming is moved up to now.
        EXPECT_EQ(Internals::anchor(engine),
                  (TimelineAnchor{static_cast<double>(c.anchor_ref), 3600000.0, 1.0}))
            << c.name;
        EXPECT_EQ(Internals::slew_target(engine), std::nullopt);
        ASSERT_TRUE(engine.plan());
        EXPECT_EQ(engine.plan()->output_id, "out");
        EXPECT_EQ(engine.plan()->timeline_id, "tl");
        EXPECT_EQ(engine.plan()->legs, kLegs25);
        EXPECT_EQ(engine.plan()->armed_requirements, start.armed_requirements);
        EXPECT_TRUE(engine.plan()->requirements_met);
    }
}

// A clock that misses the requirements changes the requirements_met flag of the plan and nothing
// about whether the start is accepted.
TEST(ApplyStart, RequirementsAreRecordedNeverRefused) {
    const ArmedRequirements required{2.0, 1.0, 5000};
    struct Case {
        SourceClock clock;
        bool met;
    };
    // The limits are inclusive, and one value over its limit is enough to miss them: 2.5 against
    // 2.0, 1.5 against 1.0, or an age of 5001 against 5000. NaN must count as missed, although a
    // test for "above the limit" would let it through, since comparisons with NaN are false.
    const Case cases[] = {
        {{2.0, 1.0, 5000, ClockLockState::Locked}, true},  // at the limits
        {{2.5, 1.0, 5000, ClockLockState::Locked}, false},
        {{2.0, 1.5, 5000, ClockLockState::Locked}, false},
        {{2.0, 1.0, 5001, ClockLockState::Locked}, false},
        {{kNaN, 0.0, 0, ClockLockState::Locked}, false},
        {{kInf, kInf, SourceClock::kNeverSynced, ClockLockState::Acquiring}, false},
    };
    for (const Case& c : cases) {
        OutputEngine engine;
        auto start = start_at(1, 10000, 0);
        start.armed_requirements = required;
        ASSERT_EQ(engine.apply_start(start, kLegs25, c.clock, 0.0), Applied::Accepted);
        EXPECT_EQ(engine.plan()->requirements_met, c.met) << c.clock.offset_uncertainty_ms;
    }
    // Without requirements even a lost clock with infinite uncertainty counts as meeting them.
    OutputEngine engine;
    ASSERT_EQ(engine.apply_start(start_at(1, 10000, 0), kLegs25,
                                 SourceClock{kInf, kInf, 0, ClockLockState::Lost}, 0.0),
              Applied::Accepted);
    EXPECT_TRUE(engine.plan()->requirements_met);  // nothing required
}

// Checks how the plan's end is worked out from the segment.
TEST(ApplyStart, PlanKeepsEndAndLoop) {
    struct Case {
        const char* name;
        OutputTimelineStart start;
        std::optional<double> end_ms;
        std::optional<PlanLoop> loop;
    };
    const auto base = start_at(1, 0, 0);
    // A counted loop ends at its restart point plus count times period: 10000 + 3 * 5000 = 25000.
    // An explicit end of 40000 replaces that figure but leaves the loop in the plan, and a loop
    // without a count has no end.
    const Case cases[] = {
        {"no segment", base, std::nullopt, std::nullopt},
        {"ends_at only", ending_at(base, 60000), 60000.0, std::nullopt},
        {"loop with count, no ends_at", with_loop(base, 3, 10000, 5000), 25000.0,
         PlanLoop{3, 10000.0, 5000.0}},
        {"ends_at wins over the loop count", with_loop(base, 3, 10000, 5000, 40000), 40000.0,
         PlanLoop{3, 10000.0, 5000.0}},
        {"loop without count has no end", with_loop(base, std::nullopt, 10000, 5000), std::nullopt,
         PlanLoop{std::nullopt, 10000.0, 5000.0}},
    };
    for (const Case& c : cases) {
        OutputEngine engine;
        ASSERT_EQ(engine.apply_start(c.start, kLegs25, good_clock(), 0.0), Applied::Accepted) << c.name;
        EXPECT_EQ(engine.plan()->end_ms, c.end_ms) << c.name;
        EXPECT_EQ(engine.plan()->loop, c.loop) << c.name;
    }
}

// Runs a start of the timeline already in the plan through the armed, rolling, paused and stopped
// states, one engine per block.
TEST(ApplyStart, SameTimelineTransitions) {
    // A re-sent start while armed is a new timeline: it re-arms.
    {
        OutputEngine engine = armed(OutputClass::General);
        auto again = start_at(2, 60000, 0);
        again.preroll_ms = 5000;
        ASSERT_EQ(engine.apply_start(again, kLegs25, good_clock(), kNow), Applied::Accepted);
        // 60000 - 5000 = 55000, where the first start would have begun its pre-roll at 58000.
        EXPECT_EQ(engine.state(), RollState(RollState::Preroll{55000.0}));
    }
    // Pause: nothing more is emitted but the cut sequence; resume rolls at once
    // from the commanded position, without pre-roll.
    {
        OutputEngine engine = rolling_mid_sequence(OutputClass::General);
        // Position 25 at 10025 is just where the timeline stands, so the pause itself moves
        // nothing.
        auto pause = start_at(2, 10025, 25);
        pause.anchor.state = AnchorState::Paused;
        ASSERT_EQ(engine.apply_start(pause, kLegs25, good_clock(), kNow), Applied::Accepted);
        EXPECT_TRUE(engine.state().is<RollState::Paused>());
        EXPECT_EQ(Internals::queue(engine).size(), 5u);  // pieces 3 to 7
        // The time is far past the last piece, so this drains the queue. The next call shows that
        // a paused engine adds nothing new.
        EXPECT_EQ(quarter_frames(engine.pop_due(20000.0)).size(), 5u);
        EXPECT_TRUE(engine.pop_due(30000.0).empty());

        auto resume = start_at(3, 50000, 1000);
        // Set to a long pre-roll to show that a resume ignores it: the state below is Rolling at
        // once, not Preroll.
        resume.preroll_ms = 20000;
        ASSERT_EQ(engine.apply_start(resume, kLegs25, good_clock(), 50000.0), Applied::Accepted);
        const auto* rolling = engine.state().get_if<RollState::Rolling>();
        ASSERT_TRUE(rolling);
        ASSERT_EQ(rolling->rolls.size(), 1u);
        // There are four quarter frames to a frame and a sequence starts on an even frame, so
        // frame 25 is rounded up to 26 and the index is 104.
        EXPECT_EQ(rolling->rolls[0].qf_index, 4 * 26);  // position 1000 = frame 25, next even 26
        EXPECT_TRUE(rolling->rolls[0].full_frame_pending);
    }
    // A stopped output counts every start as a new timeline.
    {
        OutputEngine engine = stopped(OutputClass::DroneShow);
        auto start = start_at(3, 10000, 0, OutputClass::DroneShow);
        ASSERT_EQ(engine.apply_start(start, kLegs25, good_clock(), 20000.0), Applied::Accepted);
        // The anchor at 10000 already lies before now, so the pre-roll begins at now, even though
        // the plan is of the drone class.
        EXPECT_EQ(engine.state(), RollState(RollState::Preroll{20000.0}));
    }
    // Within the slew window only the target and the plan change.
    {
        OutputEngine engine = rolling_mid_sequence(OutputClass::General);
        const RollState rolls_before = engine.state();
        const TimelineAnchor anchor_before = Internals::anchor(engine);
        // 20 ms off is half a frame at 25 fps, inside the slew window.
        auto nudge = start_at(2, 10000, 20);
        nudge.output.output_id = "out";
        const std::vector<OutputLeg> renamed = {mtc_leg("renamed", FrameRate::Fps25)};
        ASSERT_EQ(engine.apply_start(nudge, renamed, good_clock(), kNow), Applied::Accepted);
        EXPECT_EQ(engine.state(), rolls_before);
        EXPECT_EQ(Internals::anchor(engine), anchor_before);
        // The correction is held as a target beside the anchor, which has not moved yet.
        EXPECT_EQ(Internals::slew_target(engine), (TimelineAnchor{10000.0, 20.0, 1.0}));
        EXPECT_EQ(engine.plan()->legs[0].output_id, "renamed");
        // The rolls carry on, so the begun sequence is not cut and nothing of it has to be queued.
        EXPECT_TRUE(Internals::queue(engine).empty());
    }
}

// A start of the rolling timeline that adds or drops a leg steps, even when it
// stands on the rolling position: every leg gets a fresh roll with a full
// frame, and no roll is left for a leg that is gone.
TEST(ApplyStart, ALegCountChangeStepsEvenOnThePosition) {
    // Both legs run at 25 fps, so adding or dropping one does not change the slew window; the
    // count is the one difference.
    const std::vector<OutputLeg> one = {mtc_leg("A", FrameRate::Fps25)};
    const std::vector<OutputLeg> two = {mtc_leg("A", FrameRate::Fps25), mtc_leg("B", FrameRate::Fps25)};
    struct Case {
        const char* name;
        std::vector<OutputLeg> before;
        std::vector<OutputLeg> after;
    };
    const Case cases[] = {{"a leg added", one, two}, {"a leg dropped", two, one}};
    for (const Case& c : cases) {
        OutputEngine engine = rolling(start_at(1, 10000, 0), c.before);
        engine.pop_due(10020.0);
        // The start repeats the rolling anchor exactly, so without the change of legs there would
        // be nothing to correct.
        ASSERT_EQ(engine.apply_start(start_at(2, 10000, 0), c.after, good_clock(), kNow), Applied::Accepted);
        EXPECT_FALSE(Internals::slew_target(engine)) << c.name;
        const auto* rolling = engine.state().get_if<RollState::Rolling>();
        ASSERT_TRUE(rolling) << c.name;
        ASSERT_EQ(rolling->rolls.size(), c.after.size()) << c.name;
        // A roll carried over from before could have sent its full frame already; a pending one on
        // every roll shows that they are new.
        for (const MtcRoll& roll : rolling->rolls)
            EXPECT_TRUE(roll.full_frame_pending) << c.name;
    }
}

// The slew window is one frame of the fastest leg, whatever the legs' order.
TEST(ApplyStart, SlewWindowIsAFrameOfTheFastestLeg) {
    struct Case {
        std::vector<OutputLeg> legs;
        std::int64_t offset_ms;  // against the rolling position; a frame is 33.3 ms at 30, 41.7 at 24
        Applied expected;
    };
    const std::vector<OutputLeg> slow_first = {mtc_leg("A", FrameRate::Fps24),
                                               mtc_leg("B", FrameRate::Fps30)};
    const std::vector<OutputLeg> fast_first = {mtc_leg("A", FrameRate::Fps30),
                                               mtc_leg("B", FrameRate::Fps24)};
    // 35 ms lies between the two frame lengths, so it would pass if the window came from a 24 fps
    // leg. The last case shows that an LTC leg counts as well as an MTC one.
    const Case cases[] = {
        {slow_first, 30, Applied::Accepted},
        {slow_first, 35, Applied::Refused("refused_seek_step")},
        {fast_first, 35, Applied::Refused("refused_seek_step")},
        {{mtc_leg("A", FrameRate::Fps24), ltc_leg("L", FrameRate::Fps30)},
         35,
         Applied::Refused("refused_seek_step")},
    };
    for (const Case& c : cases) {
        // The drone class makes the window visible: outside it the start is refused, while a
        // general plan would accept it and step.
        OutputEngine engine = rolling(start_at(1, 10000, 0, OutputClass::DroneShow), c.legs);
        engine.pop_due(10020.0);
        EXPECT_EQ(engine.apply_start(start_at(2, 10000, c.offset_ms, OutputClass::DroneShow), c.legs,
                                     good_clock(), kNow),
                  c.expected)
            << c.offset_ms << " ms off, first leg at " << brenovalt_mtc::wire_label(c.legs[0].rate);
    }
}

// Every creator uses the default tuning; an engine built with other values
// must use those, not the defaults.
TEST(OutputEngine, TuningIsSetAtConstruction) {
    // The expected values are written out as numbers, so a changed default shows up here and not
    // just as a shift in other tests.
    const OutputEngineTuning defaults;
    EXPECT_EQ(defaults.default_preroll_ms, 20000u);
    EXPECT_EQ(defaults.slew_window_frames, 1.0);
    EXPECT_EQ(defaults.rate_tolerance_ppm, 1000.0);
    EXPECT_EQ(defaults.late_frames, 8.0);
    EXPECT_EQ(OutputEngine{}.tuning(), defaults);

    OutputEngineTuning wider;
    wider.default_preroll_ms = 5000;
    wider.slew_window_frames = 2.0;
    struct Case {
        const char* name;
        OutputEngineTuning tuning;
        double armed_at;
        Applied reanchor_60ms;  // two frames at 30 fps are 66.7 ms
    };
    // The anchor is at 30000, so the defaults arm at 30000 - 20000 = 10000 and the wider tuning at
    // 30000 - 5000 = 25000. A 60 ms correction is over one frame of 33.3 ms but under two.
    const Case cases[] = {
        {"defaults", defaults, 10000.0, Applied::Refused("refused_seek_step")},
        {"5 s pre-roll, 2-frame slew window", wider, 25000.0, Applied::Accepted},
    };
    for (const Case& c : cases) {
        OutputEngine engine{c.tuning};
        EXPECT_EQ(engine.tuning(), c.tuning) << c.name;
        auto start = start_at(1, 30000, 0, OutputClass::DroneShow);
        // Without a length in the start, the engine has to take it from its own tuning.
        start.preroll_ms.reset();
        const std::vector<OutputLeg> legs = {mtc_leg("A", FrameRate::Fps30)};
        ASSERT_EQ(engine.apply_start(start, legs, good_clock(), 10000.0), Applied::Accepted) << c.name;
        EXPECT_EQ(engine.state(), RollState(RollState::Preroll{c.armed_at})) << c.name;
        // Moves the engine from pre-roll past the anchor into rolling, which the re-anchor below
        // needs: an armed engine would take it as a new timeline.
        engine.pop_due(30020.0);
        ASSERT_TRUE(engine.state().is<RollState::Rolling>()) << c.name;
        EXPECT_EQ(
            engine.apply_start(start_at(2, 30000, 60, OutputClass::DroneShow), legs, good_clock(), 30020.0),
            c.reanchor_60ms)
            << c.name;
    }
}

// While slewing, the anchor runs 1000 ppm off the commanded rate: the authority
// re-sending the very anchor being converged on is no rate change, whichever
// way the slew goes and whatever the class.
TEST(ApplyStart, ResendingTheSlewTargetKeepsSlewing) {
    struct Case {
        OutputClass output_class;
        std::int64_t offset_ms;  // of the target against the rolling position
        double resent_rate;
        Applied expected;
        bool stepped;
    };
    // If the resent rate were measured against the running rate, the cases at -20 ms would fail:
    // 1.0 is about 1001 ppm above 0.999 and just over the 1000 ppm allowed. Measured against the
    // target they are 0 ppm off, and 1.002 is 2000 ppm off either target.
    const Case cases[] = {
        {OutputClass::DroneShow, +20, 1.0, Applied::Accepted, false},
        {OutputClass::DroneShow, -20, 1.0, Applied::Accepted, false},
        {OutputClass::General, +20, 1.0, Applied::Accepted, false},
        {OutputClass::General, -20, 1.0, Applied::Accepted, false},
        // A real rate change while slewing still counts as one.
        {OutputClass::DroneShow, -20, 1.002, Applied::Refused("refused_seek_step"), false},
        {OutputClass::General, -20, 1.002, Applied::Accepted, true},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.offset_ms) + " ms, rate " + std::to_string(c.resent_rate);
        OutputEngine engine = rolling_mid_sequence(c.output_class);
        const auto target = start_at(2, 10000, c.offset_ms, c.output_class);
        ASSERT_EQ(engine.apply_start(target, kLegs25, good_clock(), kNow), Applied::Accepted) << name;
        // apply_start only records the target; this call puts the anchor on the slewing rate. It
        // also sends piece 3, due at 10030.
        engine.pop_due(10030.0);
        ASSERT_TRUE(Internals::slew_target(engine)) << name;
        // A target ahead of the rolling position is caught up with by running fast, one behind it
        // by running slow.
        ASSERT_DOUBLE_EQ(Internals::anchor(engine).rate, c.offset_ms > 0 ? 1.001 : 0.999) << name;

        auto again = start_at(3, 10000, c.offset_ms, c.output_class);
        again.anchor.timeline_rate = c.resent_rate;
        // Taken while the slew is under way, so the checks below compare with the slewing anchor
        // and not with the commanded one.
        const Snapshot before(engine);
        EXPECT_EQ(engine.apply_start(again, kLegs25, good_clock(), 10035.0), c.expected) << name;
        if (c.expected != Applied::Accepted) continue;
        // A real rate change on a general plan steps: the target is dropped and the rest of the
        // sequence is queued, without piece 3, which has gone out already.
        if (c.stepped) {
            EXPECT_EQ(Internals::slew_target(engine), std::nullopt) << name;
            EXPECT_EQ(Internals::queue(engine).size(), 4u) << name;  // pieces 4 to 7
            continue;
        }
        EXPECT_EQ(Internals::slew_target(engine),
                  (TimelineAnchor{10000.0, static_cast<double>(c.offset_ms), 1.0}))
            << name;
        // Sending the target again must not restart the slew or move the anchor.
        EXPECT_EQ(Internals::anchor(engine), before.anchor) << name;
        EXPECT_EQ(engine.state(), before.state) << name;
        EXPECT_TRUE(Internals::queue(engine).empty()) << name;
    }
}

// Every command that leaves the rolls behind queues the rest of each begun
// sequence, on every MTC leg, and drops the slew target.
TEST(Commands, CutBegunSequencesOnEveryLegAndDropTheSlew) {
    // The LTC leg stands between the two MTC legs to show that it is passed over and adds no
    // pieces to the queue.
    const std::vector<OutputLeg> legs = {mtc_leg("A", FrameRate::Fps25), ltc_leg("L", FrameRate::Fps25),
                                         mtc_leg("B", FrameRate::Fps30)};
    using Command = std::function<Applied(OutputEngine&)>;
    struct Case {
        const char* name;
        Command command;
        RollState::Value state_after;  // only the alternative is compared
    };
    // The four ways to leave the rolls: a new timeline id, a jump of 200 ms, a pause and a stop.
    // The step ends in Rolling again, but with new rolls, so the old sequences are cut there too.
    const Case cases[] = {
        {"new timeline",
         [&](OutputEngine& e) {
             auto start = start_at(2, 20000, 0);
             start.anchor.timeline_id = "tl-2";
             return e.apply_start(start, legs, good_clock(), kNow);
         },
         RollState::Preroll{}},
        {"step",
         [&](OutputEngine& e) { return e.apply_start(start_at(2, 10000, 200), legs, good_clock(), kNow); },
         RollState::Rolling{}},
        {"pause",
         [&](OutputEngine& e) {
             auto pause = start_at(2, 10000, 0);
             pause.anchor.state = AnchorState::Paused;
             return e.apply_start(pause, legs, good_clock(), kNow);
         },
         RollState::Paused{}},
        {"stop", [](OutputEngine& e) { return e.apply_stop(stop_of(2)); }, RollState::Stopped{}},
    };
    for (const Case& c : cases) {
        // Pieces 0 to 2 of A (25 fps) and of B (30 fps) are out.
        OutputEngine engine = rolling(start_at(1, 10000, 0), legs);
        // At 30 fps a quarter frame is about 8.3 ms, so B's pieces 0 to 2 are due at 10000,
        // 10008.3 and 10016.7 and its piece 3 at 10025, after this call. Both legs are therefore
        // cut at the same piece.
        engine.pop_due(10020.0);
        // Planted directly, so that there is a target to drop whichever command follows.
        Internals::slew_target(engine) = TimelineAnchor{10000.0, 10.0, 1.0};
        ASSERT_EQ(c.command(engine), Applied::Accepted) << c.name;
        EXPECT_EQ(engine.state().value.index(), c.state_after.index()) << c.name;
        EXPECT_EQ(Internals::slew_target(engine), std::nullopt) << c.name;
        std::vector<std::string> ids;
        std::vector<int> pieces;
        for (const MidiEvent& e : Internals::queue(engine)) {
            ids.push_back(e.output_id.str());
            // The upper four bits of a quarter frame's data byte hold the piece number, the lower
            // four its share of the timecode.
            pieces.push_back(e.data[0] >> 4);
        }
        // The queue is grouped by leg, in the order of the legs, and not merged by due time.
        EXPECT_EQ(ids, (std::vector<std::string>{"A", "A", "A", "A", "A", "B", "B", "B", "B", "B"}))
            << c.name;
        EXPECT_EQ(pieces, (std::vector<int>{3, 4, 5, 6, 7, 3, 4, 5, 6, 7})) << c.name;
    }
}

// A stop counts if there is a plan, it names the plan's output and its seq is newer; otherwise it
// is ignored as stale and changes nothing.
TEST(ApplyStop, AppliesToTheNamedOutputOnce) {
    struct Case {
        const char* name;
        bool with_plan;
        OutputTimelineStop stop;
        Applied expected;
        std::string_view reason;
    };
    // Only the exact text "show_complete" is kept as a reason. A missing one, or the same words in
    // other case, becomes "operator_stop".
    const Case cases[] = {
        {"no plan", false, stop_of(9), Applied::IgnoredStale, {}},
        {"other output", true, stop_of(9, "other"), Applied::IgnoredStale, {}},
        {"seq not newer", true, stop_of(1), Applied::IgnoredStale, {}},
        {"no reason", true, stop_of(9), Applied::Accepted, "operator_stop"},
        {"show_complete", true, stop_of(9, "out", "show_complete"), Applied::Accepted, "show_complete"},
        {"any other reason", true, stop_of(9, "out", "Show_Complete"), Applied::Accepted, "operator_stop"},
    };
    for (const Case& c : cases) {
        OutputEngine engine = c.with_plan ? rolling_mid_sequence(OutputClass::General) : OutputEngine{};
        const Snapshot before(engine);
        EXPECT_EQ(engine.apply_stop(c.stop), c.expected) << c.name;
        if (c.expected != Applied::Accepted) {
            // Ignoring the stop must also leave the seq alone, or a stop for another output would
            // make later commands stale.
            EXPECT_TRUE(Snapshot(engine) == before) << c.name;
            continue;
        }
        EXPECT_EQ(engine.state(), RollState(RollState::Stopped{c.reason})) << c.name;
        EXPECT_EQ(engine.last_output_seq(), 9u);
        EXPECT_EQ(Internals::anchor(engine), before.anchor);  // plan and anchor stay
        EXPECT_EQ(engine.plan()->timeline_id, "tl");
        EXPECT_EQ(Internals::queue(engine).size(), 5u) << c.name;  // the begun sequence goes out whole
    }

    // Stopping a stopped output replaces the reason.
    OutputEngine engine = stopped(OutputClass::General);
    // Seq 3 follows the 2 used by the setup, whose stop gave no reason and so left "operator_stop"
    // in place.
    ASSERT_EQ(engine.apply_stop(stop_of(3, "out", "show_complete")), Applied::Accepted);
    EXPECT_EQ(engine.state(), RollState(RollState::Stopped{"show_complete"}));
}

// Calls the start of rolling directly on an engine whose plan and anchor are set by hand, to check
// the first frame without any pre-roll.
TEST(StartRollingAt, StartsOnTheNextEvenFrameAfterQueuedPieces) {
    struct Case {
        double position;  // at the start time
        std::int64_t frame;
    };
    // Positions are rounded up to a frame of 40 ms and then to an even one: 240 is frame 6, 280 is
    // frame 7 and becomes 8, 260 is 6.5 and goes by 7 to 8. A position a hair over 240 still
    // counts as frame 6, and one before zero starts at frame 0.
    const Case cases[] = {{240.0, 6}, {280.0, 8}, {260.0, 8}, {240.0000005, 6}, {-500.0, 0}, {0.0, 0}};
    for (const Case& c : cases) {
        OutputEngine engine;
        Internals::plan(engine) = OutputPlan{};
        // The LTC leg comes first, so the roll's leg_index must be 1: it counts the plan's legs,
        // not the rolls.
        Internals::plan(engine)->legs = {ltc_leg("L", FrameRate::Fps25), mtc_leg("A", FrameRate::Fps25)};
        Internals::anchor(engine) = TimelineAnchor{1000.0, c.position, 1.0};
        Internals::start_rolling_at(engine, 1000.0);
        const auto* rolling = engine.state().get_if<RollState::Rolling>();
        ASSERT_TRUE(rolling);
        ASSERT_EQ(rolling->rolls.size(), 1u);
        const MtcRoll& roll = rolling->rolls[0];
        EXPECT_EQ(roll.leg_index, 1u);
        EXPECT_EQ(roll.qf_index, 4 * c.frame) << c.position;
        EXPECT_EQ(roll.encoder.current, engine::timecode_of_frame(FrameRate::Fps25, c.frame));
        // The encoder stands at the first piece of the sequence, with the full frame still to be
        // sent ahead of it.
        EXPECT_EQ(roll.encoder.next_piece, 0);
        EXPECT_TRUE(roll.full_frame_pending);
    }

    // Queued pieces due later push the start back.
    OutputEngine engine;
    Internals::plan(engine) = OutputPlan{};
    Internals::plan(engine)->legs = kLegs25;
    Internals::anchor(engine) = TimelineAnchor{1000.0, 0.0, 1.0};
    // The queued piece is due 75 ms after the start time. Position 75 is 1.875 frames, which
    // rounds up to frame 2; without the piece the roll would start at frame 0.
    Internals::queue(engine).push_back(MidiEvent{"A", 1075.0, false, {}});
    Internals::start_rolling_at(engine, 1000.0);
    EXPECT_EQ(engine.state().get_if<RollState::Rolling>()->rolls[0].qf_index,
              4 * 2);  // position 75 -> frame 2

    // An LTC-only plan rolls without MTC rolls.
    Internals::plan(engine)->legs = {ltc_leg("L", FrameRate::Fps30)};
    Internals::start_rolling_at(engine, 2000.0);
    // The state is still Rolling, with an empty list of rolls, so code that reads the rolls must
    // not expect one to be there.
    EXPECT_EQ(engine.state(), RollState(RollState::Rolling{}));
}

// The text a call stops with, or "did not stop".
template <class Call>
std::string stop_text(Call&& call) {
    // Only a BrokenInvariant is turned into text; any other exception passes through and fails the
    // test.
    try {
        call();
    } catch (const common::BrokenInvariant& stopped) {
        return stopped.what();
    }
    return "did not stop";
}

// Rolling needs a plan. The state is forced here, and the three calls that depend on the plan must
// stop with the same message instead of going on without one.
TEST(OutputEngine, RollingWithoutPlanIsABrokenInvariant) {
    OutputEngine engine;
    Internals::state(engine) = RollState::Rolling{};
    EXPECT_EQ(stop_text([&] { (void)engine.pop_due(0.0); }), "rolling without plan");
    EXPECT_EQ(stop_text([&] { (void)engine.position_now(OutputKind::Ltc, 0.0); }), "rolling without plan");
    EXPECT_EQ(stop_text([&] { Internals::start_rolling_at(engine, 0.0); }), "rolling without plan");
}

}  // namespace
}  // namespace bv_gateway_core
