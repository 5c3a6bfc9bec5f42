// Due MIDI events: the roll's first events, steady polling, catch-up and the
// lateness re-cut, event order, step re-anchors, the slew, loops, the show end,
// the next due time and the bound on absurd rates.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixtures.hpp"

namespace bv_gateway_core {
namespace {

using namespace engine_fixtures;  // NOLINT(google-build-using-namespace)

const std::vector<OutputLeg> kLegs25 = {mtc_leg("A", FrameRate::Fps25)};

// pop_due every step_ms from `from` to `to` inclusive; all events in order.
std::vector<MidiEvent> poll(OutputEngine& engine, double from, double to, double step_ms) {
    std::vector<MidiEvent> all;
    for (double now = from; now <= to; now += step_ms) {
        for (MidiEvent& e : engine.pop_due(now))
            all.push_back(std::move(e));
    }
    return all;
}

// pop_due at one instant until it has nothing more: what a roll owes beyond
// one call's bound comes out over the following calls.
std::vector<MidiEvent> drain(OutputEngine& engine, double now, std::size_t most_per_call) {
    std::vector<MidiEvent> all;
    for (int calls = 0; calls < 1000; ++calls) {
        auto events = engine.pop_due(now);
        if (events.empty()) return all;
        EXPECT_LE(events.size(), most_per_call) << "at " << now;
        all.insert(all.end(), events.begin(), events.end());
    }
    ADD_FAILURE() << "still owing after 1000 calls at " << now;
    return all;
}

std::vector<Timecode> timecodes(const std::vector<MidiEvent>& events) {
    brenovalt_mtc::InputAssembler assembler;
    return assembled(assembler, events);
}

Timecode tc25(int h, int m, int s, int f) {
    return Timecode{FrameRate::Fps25, static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m),
                    static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(f)};
}

void expect_sorted(const std::vector<MidiEvent>& events) {
    for (std::size_t i = 1; i < events.size(); ++i) {
        ASSERT_LE(events[i - 1].due_ref_ms, events[i].due_ref_ms) << i;
    }
}

std::size_t full_frame_count(const std::vector<MidiEvent>& events) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [](const MidiEvent& e) { return e.full_frame; }));
}

// Each timecode two frames after the one before: no quarter-frame sequence
// lost or sent twice.
void expect_unbroken(const std::vector<Timecode>& tcs) {
    for (std::size_t i = 1; i < tcs.size(); ++i)
        ASSERT_EQ(tcs[i].frames_difference(tcs[i - 1]), 2) << "at " << i;
}

// A timeline at `rate` from position 0 at ref 10000, after its first call
// (which sends its full frame and piece 0); `events` holds what it sent.
OutputEngine begun_at_rate(double rate, std::vector<MidiEvent>& events) {
    OutputEngine engine;
    auto start = start_at(1, 10000, 0);
    start.anchor.timeline_rate = rate;
    engine.apply_start(start, kLegs25, good_clock(), 10000.0);
    events = engine.pop_due(10000.0);
    EXPECT_EQ(events.size(), 2u);
    return engine;
}

// The position of the first full frame after the opening one; the size of
// `events` when there is none.
std::size_t next_full_frame(const std::vector<MidiEvent>& events) {
    std::size_t full = 1;
    while (full < events.size() && !events[full].full_frame)
        ++full;
    return full;
}

// One roll from `first` on that was never cut: in order, one full frame, and
// unbroken.
void expect_uncut_roll(const std::vector<MidiEvent>& events, const Timecode& first) {
    expect_sorted(events);
    EXPECT_EQ(full_frame_count(events), 1u) << "cut";
    const auto tcs = timecodes(events);
    ASSERT_GE(tcs.size(), 4u);
    EXPECT_EQ(tcs.front(), first);
    expect_unbroken(tcs);
}

TEST(PopDue, RollOpensWithFullFrameThenOneQuarterFramePerTenMs) {
    OutputEngine engine;
    ASSERT_EQ(engine.apply_start(start_at(1, 10000, 3600000), kLegs25, good_clock(), 9000.0),
              Applied::Accepted);
    EXPECT_TRUE(engine.pop_due(9999.0).empty());

    const auto first = engine.pop_due(10000.0);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], (MidiEvent{"A", 10000.0, true, engine::full_frame_message(tc25(1, 0, 0, 0))}));
    EXPECT_EQ(first[1], (MidiEvent{"A", 10000.0, false, {0x00}}));

    std::vector<MidiEvent> all = first;
    for (double now = 10010.0; now < 12000.0; now += 10.0) {
        const auto events = engine.pop_due(now);
        ASSERT_EQ(events.size(), 1u) << now;
        EXPECT_FALSE(events[0].full_frame);
        EXPECT_DOUBLE_EQ(events[0].due_ref_ms, now);
        all.push_back(events[0]);
    }
    const auto tcs = timecodes(all);
    ASSERT_EQ(tcs.size(), 25u);  // 200 quarter frames
    for (std::size_t i = 0; i < tcs.size(); ++i) {
        EXPECT_EQ(tcs[i],
                  engine::timecode_of_frame(FrameRate::Fps25, 90000 + 2 * static_cast<std::int64_t>(i)));
    }
    EXPECT_EQ(engine.last_emitted(), (std::pair<std::int64_t, std::string>{3601990, "01:00:01:24"}));
    EXPECT_EQ(engine.last_emitted_frames(), (std::pair<std::uint64_t, FrameRate>{90049, FrameRate::Fps25}));
}

TEST(PopDue, CatchesUpAfterAGapOrRecutsWhenTooLate) {
    // Sent up to piece 2 at 10020; the next quarter frame is due at 10030.
    struct Case {
        double now;
        std::size_t quarter_frames;
        bool recut;
    };
    const Case cases[] = {
        {10220.0, 20, false},  // 190 ms late: every overdue quarter frame, in order
        {10350.0, 33, false},  // exactly 8 frames late still catches up
        {10360.0, 5, true},    // 330 ms late: only the begun sequence's pieces 3 to 7
    };
    for (const Case& c : cases) {
        OutputEngine engine = rolling(start_at(1, 10000, 3600000), kLegs25);
        engine.pop_due(10020.0);
        const auto events = engine.pop_due(c.now);
        ASSERT_EQ(events.size(), c.quarter_frames) << c.now;
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_FALSE(events[i].full_frame);
            EXPECT_DOUBLE_EQ(events[i].due_ref_ms, 10030.0 + 10.0 * static_cast<double>(i));
            EXPECT_EQ(events[i].data[0] >> 4, static_cast<int>((3 + i) % 8)) << i;
        }
        if (!c.recut) continue;
        // Fresh roll from the position at now (frame 90009 -> 90010), with a full frame.
        EXPECT_EQ(engine.next_due_ref_ms(), 10400.0);
        const auto restart = engine.pop_due(10400.0);
        ASSERT_EQ(restart.size(), 2u);
        EXPECT_EQ(restart[0].data, engine::full_frame_message(tc25(1, 0, 0, 10)));
        EXPECT_EQ(restart[1].data[0], 0x0A);  // piece 0: frames 10
    }
}

// An output whose messages were lost for a while rejoins its timeline at the
// position now: a full frame first, then a fresh sequence; the begun one is
// left unfinished. Only a rolling engine rejoins.
TEST(PopDue, RejoinRestartsTheRollsAtThePositionNowWithAFullFrame) {
    OutputEngine engine = rolling(start_at(1, 10000, 3600000), kLegs25);
    ASSERT_EQ(engine.pop_due(10020.0).size(), 2u);  // pieces 1 and 2 of frame 90000
    engine.rejoin(10021.0);
    // Position 3600021 ms: frame 90001, so the fresh roll starts on 90002.
    EXPECT_EQ(engine.next_due_ref_ms(), 10080.0);
    EXPECT_TRUE(engine.pop_due(10079.0).empty());
    const auto restart = engine.pop_due(10080.0);
    ASSERT_EQ(restart.size(), 2u);
    EXPECT_TRUE(restart[0].full_frame);
    EXPECT_EQ(restart[0].data, engine::full_frame_message(tc25(1, 0, 0, 2)));
    EXPECT_FALSE(restart[1].full_frame);
    EXPECT_EQ(restart[1].data[0], 0x02);  // piece 0: frames 2

    OutputEngine armed;
    auto later = start_at(1, 20000, 0);
    later.preroll_ms = 5000;
    ASSERT_EQ(armed.apply_start(later, kLegs25, good_clock(), 10000.0), Applied::Accepted);
    const RollState before = armed.state();
    armed.rejoin(12000.0);
    EXPECT_EQ(armed.state(), before);
    EXPECT_EQ(armed.next_due_ref_ms(), 15000.0);
}

// At the rates a show can use the lateness rule is the only cut: a stall short
// of it is caught up quarter frame by quarter frame, whatever the rate.
TEST(PopDue, CatchesUpAfterAStallAtShowRates) {
    struct Case {
        double rate;
        double stall_ms;  // after the pass at 10100
    };
    const Case cases[] = {
        {1.0, 200.0},  {2.0, 200.0},    {4.0, 200.0},
        {16.0, 200.0}, {16.0, 320.625},  // the next quarter frame (due 10100.625) exactly 8 frames late
    };
    for (const Case& c : cases) {
        OutputEngine engine;
        auto start = start_at(1, 10000, 3600000);
        start.anchor.timeline_rate = c.rate;
        ASSERT_EQ(engine.apply_start(start, kLegs25, good_clock(), 10000.0), Applied::Accepted);
        std::vector<MidiEvent> events = poll(engine, 10000.0, 10100.0, 10.0);
        const double resume = 10100.0 + c.stall_ms;
        const auto caught_up = engine.pop_due(resume);
        // Every quarter frame due in (10100, resume]: one per 10 / rate ms.
        EXPECT_EQ(caught_up.size(), static_cast<std::size_t>(std::floor(c.stall_ms * c.rate / 10.0)))
            << c.rate << " after " << c.stall_ms;
        events.insert(events.end(), caught_up.begin(), caught_up.end());
        for (MidiEvent& e : poll(engine, resume + 10.0, resume + 100.0, 10.0))
            events.push_back(std::move(e));
        SCOPED_TRACE(c.rate);
        expect_uncut_roll(events, tc25(1, 0, 0, 0));
    }
}

TEST(PopDue, RollingBeginsAtThePrerollStartNotAtNow) {
    // Anchored at ref 1000, position 60000, 1 s pre-roll, armed at 0: rolling
    // starts from position 59000 at ref 0, the first quarter frame (frame 1476)
    // due at ref 40.
    struct Case {
        double first_call;
        std::size_t events;  // full frame included
        std::optional<double> next_due;
    };
    const Case cases[] = {
        {50.0, 3, 60.0},
        {300.0, 28, 310.0},
        {400.0, 0, 440.0},  // more than 8 frames after the pre-roll start: re-cut from now
    };
    for (const Case& c : cases) {
        OutputEngine engine;
        auto start = start_at(1, 1000, 60000);
        start.preroll_ms = 1000;
        ASSERT_EQ(engine.apply_start(start, kLegs25, good_clock(), 0.0), Applied::Accepted);
        EXPECT_EQ(engine.next_due_ref_ms(), 0.0);
        const auto events = engine.pop_due(c.first_call);
        ASSERT_EQ(events.size(), c.events) << c.first_call;
        if (!events.empty()) {
            EXPECT_TRUE(events[0].full_frame);
            EXPECT_EQ(events[0].data, engine::full_frame_message(tc25(0, 0, 59, 1)));
            EXPECT_DOUBLE_EQ(events[0].due_ref_ms, 40.0);
            EXPECT_DOUBLE_EQ(events.back().due_ref_ms, c.first_call);
        }
        EXPECT_EQ(engine.next_due_ref_ms(), c.next_due) << c.first_call;
    }

    // A negative start position rolls from frame 0: silent until position 0.
    OutputEngine engine;
    auto early = start_at(1, 10000, 0);
    early.preroll_ms = 2000;
    engine.apply_start(early, kLegs25, good_clock(), 0.0);
    EXPECT_TRUE(engine.pop_due(8000.0).empty());
    EXPECT_TRUE(engine.state().is<RollState::Rolling>());
    EXPECT_EQ(engine.next_due_ref_ms(), 10000.0);
    const auto at_zero = engine.pop_due(10000.0);
    ASSERT_EQ(at_zero.size(), 2u);
    EXPECT_EQ(at_zero[0].data, engine::full_frame_message(tc25(0, 0, 0, 0)));
}

TEST(PopDue, EventOrderQueueThenLegsThenFullFrameFirst) {
    OutputEngine engine;
    const std::vector<OutputLeg> legs = {mtc_leg("A", FrameRate::Fps25), mtc_leg("B", FrameRate::Fps25)};
    engine.apply_start(start_at(1, 10000, 0), legs, good_clock(), 10000.0);
    const auto first = engine.pop_due(10000.0);
    ASSERT_EQ(first.size(), 4u);
    EXPECT_TRUE(first[0].full_frame && first[0].output_id == "A");
    EXPECT_TRUE(!first[1].full_frame && first[1].output_id == "A");
    EXPECT_TRUE(first[2].full_frame && first[2].output_id == "B");
    EXPECT_TRUE(!first[3].full_frame && first[3].output_id == "B");

    Internals::queue(engine).push_back(MidiEvent{"Q", 10010.0, false, {0x55}});
    Internals::queue(engine).push_back(MidiEvent{"later", 10011.0, false, {0x66}});
    const auto next = engine.pop_due(10010.0);
    ASSERT_EQ(next.size(), 3u);
    EXPECT_EQ(next[0].output_id, "Q");
    EXPECT_EQ(next[1].output_id, "A");
    EXPECT_EQ(next[2].output_id, "B");
    ASSERT_EQ(Internals::queue(engine).size(), 1u);
    EXPECT_EQ(engine.next_due_ref_ms(), 10011.0);

    // After a gap, equal due times across legs keep queue, then leg order.
    OutputEngine gap;
    gap.apply_start(start_at(1, 10000, 0), legs, good_clock(), 10000.0);
    gap.pop_due(10000.0);
    Internals::queue(gap).push_back(MidiEvent{"Q", 10020.0, false, {0x55}});
    std::vector<std::string> order;
    for (const MidiEvent& e : gap.pop_due(10030.0))
        order.push_back(e.output_id.str() + "@" + std::to_string(static_cast<int>(e.due_ref_ms) - 10000));
    EXPECT_EQ(order, (std::vector<std::string>{"A@10", "B@10", "Q@20", "A@20", "B@20", "A@30", "B@30"}));

    // Legs at different rates interleave by due time, each in its own order.
    OutputEngine mixed;
    mixed.apply_start(
        start_at(1, 0, 0),
        {mtc_leg("A", FrameRate::Fps25), ltc_leg("L", FrameRate::Fps25), mtc_leg("C", FrameRate::Fps30)},
        good_clock(), 0.0);
    const auto events = poll(mixed, 0.0, 1000.0, 37.0);
    expect_sorted(events);
    EXPECT_EQ(quarter_frames(events).size(), 100u + 120u);
    EXPECT_EQ(events[2].output_id, "C");  // leg index 2: the LTC leg has no roll
}

TEST(PopDue, StepReanchorSendsTheCutSequenceFirst) {
    OutputEngine engine = rolling(start_at(1, 10000, 3600000), kLegs25);
    engine.pop_due(10020.0);  // pieces 0 to 2 of 01:00:00:00
    ASSERT_EQ(engine.apply_start(start_at(2, 10000, 3600200), kLegs25, good_clock(), 10025.0),
              Applied::Accepted);
    ASSERT_EQ(Internals::queue(engine).size(), 5u);
    EXPECT_EQ(engine.next_due_ref_ms(), 10030.0);

    const auto events = poll(engine, 10030.0, 10200.0, 10.0);
    expect_sorted(events);
    ASSERT_GE(events.size(), 7u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_DOUBLE_EQ(events[i].due_ref_ms, 10030.0 + 10.0 * static_cast<double>(i));
        EXPECT_EQ(events[i].data[0] >> 4, static_cast<int>(3 + i));
    }
    // The new roll starts after the cut pieces: position 3600270 at 10070 -> frame 90008.
    EXPECT_TRUE(events[5].full_frame);
    EXPECT_DOUBLE_EQ(events[5].due_ref_ms, 10120.0);
    EXPECT_EQ(events[5].data, engine::full_frame_message(tc25(1, 0, 0, 8)));

    brenovalt_mtc::InputAssembler assembler;
    assembler.push(0x00, 10000.0);
    assembler.push(0x10, 10010.0);
    assembler.push(0x20, 10020.0);
    const auto tcs = assembled(assembler, events);
    ASSERT_GE(tcs.size(), 2u);
    EXPECT_EQ(tcs[0], tc25(1, 0, 0, 0));  // whole, despite the step
    EXPECT_EQ(tcs[1], tc25(1, 0, 0, 8));
}

// The rest of a begun sequence still goes out whole when a new timeline
// starts, but no later than at rate 1: a slow timeline (a second per quarter
// frame at rate 0.01) does not hold the next one back.
// A timeline many times faster than real time owes hundreds of quarter
// frames after a stall short of the lateness limit: they all go out, over as
// many calls as the per-call bound needs, without a cut. Past the limit it is
// cut as at any rate. No start commands these rates (they are refused); the
// anchor is set directly, as the bound guards the engine lock whatever the
// anchor.
TEST(PopDue, FastTimelinesCatchUpOverSeveralCallsWithoutACut) {
    struct Case {
        double rate;
        double stall_ms;  // after 10100, when nothing is owed; a frame is 40 ms
        bool cut;
    };
    const Case cases[] = {
        {20.0, 300.0, false},   // 7.5 frames: 600 quarter frames owed
        {30.0, 300.0, false},   // 900
        {100.0, 300.0, false},  // 3000
        {100.0, 330.0, true},   // 8.25 frames late
    };
    constexpr std::size_t kMostPerCall = 577 + 1;  // quarter frames, and a full frame
    for (const Case& c : cases) {
        OutputEngine engine;
        ASSERT_EQ(engine.apply_start(start_at(1, 10000, 3600000), kLegs25, good_clock(), 10000.0),
                  Applied::Accepted);
        Internals::anchor(engine).rate = c.rate;
        std::vector<MidiEvent> events;
        for (double now = 10000.0; now <= 10100.0; now += 10.0) {
            const auto batch = drain(engine, now, kMostPerCall);
            events.insert(events.end(), batch.begin(), batch.end());
        }
        const double resume = 10100.0 + c.stall_ms;
        const auto caught_up = drain(engine, resume, kMostPerCall + 7);
        events.insert(events.end(), caught_up.begin(), caught_up.end());
        const auto after = drain(engine, resume + 10.0, kMostPerCall);  // a cut's fresh roll is due by then
        events.insert(events.end(), after.begin(), after.end());

        SCOPED_TRACE(c.rate);
        if (c.cut) {
            EXPECT_EQ(full_frame_count(events), 2u) << "not cut";
            continue;
        }
        // Every quarter frame due in (10100, resume]: one per 10 / rate ms.
        EXPECT_NEAR(static_cast<double>(quarter_frames(caught_up).size()),
                    std::floor(c.stall_ms * c.rate / 10.0), 1.0);
        expect_uncut_roll(events, tc25(1, 0, 0, 0));
    }
}

// A resume, or a step of the same timeline, after a slow timeline rolls
// within about two frames: the pieces that the pause or the step cut go out
// at the pace of rate 1 first instead of a second apart.
TEST(PopDue, ResumeOrStepAfterASlowTimelineRollsAtOnce) {
    struct Case {
        const char* name;
        double rate;
        bool paused_first;
    };
    const Case cases[] = {
        {"resume after rate 0.01", 0.01, true},
        {"resume after rate 0.1", 0.1, true},
        {"step from rate 0.01", 0.01, false},
        {"step from rate 0.1", 0.1, false},
    };
    for (const Case& c : cases) {
        std::vector<MidiEvent> events;
        OutputEngine engine = begun_at_rate(c.rate, events);
        std::uint64_t seq = 2;
        if (c.paused_first) {
            auto pause = start_at(seq++, 10005, 0);
            pause.anchor.state = AnchorState::Paused;
            ASSERT_EQ(engine.apply_start(pause, kLegs25, good_clock(), 10005.0), Applied::Accepted);
        }
        ASSERT_EQ(engine.apply_start(start_at(seq, 10010, 0), kLegs25, good_clock(), 10010.0),
                  Applied::Accepted);
        ASSERT_TRUE(engine.state().is<RollState::Rolling>()) << c.name;

        for (MidiEvent& e : poll(engine, 10010.0, 10300.0, 5.0))
            events.push_back(std::move(e));
        expect_sorted(events);
        // Pieces 1 to 7 at 10020 to 10080, then the roll from position 70,
        // on the next even frame.
        const std::size_t full = next_full_frame(events);
        ASSERT_LT(full, events.size()) << c.name;
        EXPECT_EQ(full, 9u) << c.name;
        EXPECT_DOUBLE_EQ(events[full].due_ref_ms, 10090.0) << c.name;
        EXPECT_EQ(events[full].data, engine::full_frame_message(tc25(0, 0, 0, 2))) << c.name;
        const auto tcs = timecodes(events);
        ASSERT_GE(tcs.size(), 2u);
        EXPECT_EQ(tcs[0], tc25(0, 0, 0, 0)) << c.name;  // the cut sequence, whole
        EXPECT_EQ(tcs[1], tc25(0, 0, 0, 2)) << c.name;
    }
}

// Each output's cut pieces are re-timed at its own leg's pace and counted
// among that output's pieces only; a new timeline that arrives paused
// re-times them as one that arrives playing does.
TEST(PopDue, CutPiecesAreRetimedOutputByOutput) {
    const std::vector<OutputLeg> legs = {mtc_leg("A", FrameRate::Fps25), mtc_leg("B", FrameRate::Fps30)};
    for (const bool paused : {false, true}) {
        OutputEngine engine;
        auto slow = start_at(1, 10000, 0);
        slow.anchor.timeline_rate = 0.01;
        engine.apply_start(slow, legs, good_clock(), 10000.0);
        ASSERT_EQ(quarter_frames(engine.pop_due(10000.0)).size(), 2u);  // piece 0 of each

        auto next = start_at(2, 10005, 0);
        next.anchor.timeline_id = "tl-2";
        if (paused) next.anchor.state = AnchorState::Paused;
        ASSERT_EQ(engine.apply_start(next, legs, good_clock(), 10005.0), Applied::Accepted);
        for (const OutputLeg& leg : legs) {
            const double qf_ms = brenovalt_mtc::frame_duration_ms(leg.rate) / 4.0;
            std::vector<double> due;
            for (const MidiEvent& e : Internals::queue(engine)) {
                if (e.output_id == leg.output_id) due.push_back(e.due_ref_ms);
            }
            ASSERT_EQ(due.size(), 7u) << leg.output_id;
            for (std::size_t k = 0; k < due.size(); ++k) {
                EXPECT_NEAR(due[k], 10005.0 + static_cast<double>(k + 1) * qf_ms, 1e-6)
                    << leg.output_id << " piece " << k + 1 << (paused ? ", paused" : ", playing");
            }
        }
    }
}

TEST(PopDue, CutPiecesOfASlowTimelineDoNotHoldTheNextOneBack) {
    struct Case {
        double rate;
        bool stopped_first;
        std::vector<double> queued;  // due times of pieces 1 to 7 once the new timeline starts at 10005
    };
    const std::vector<double> rate_one_pace = {10015.0, 10025.0, 10035.0, 10045.0, 10055.0, 10065.0, 10075.0};
    const Case cases[] = {
        {0.01, false, rate_one_pace},
        {1e-6, false, rate_one_pace},
        {0.01, true, rate_one_pace},  // cut by a stop, then the new start
        // At rate 1 and above the due times stand.
        {1.0, false, {10010.0, 10020.0, 10030.0, 10040.0, 10050.0, 10060.0, 10070.0}},
        {2.0, false, {10005.0, 10010.0, 10015.0, 10020.0, 10025.0, 10030.0, 10035.0}},
    };
    for (const Case& c : cases) {
        std::vector<MidiEvent> events;
        OutputEngine engine = begun_at_rate(c.rate, events);
        std::uint64_t seq = 2;
        if (c.stopped_first) {
            ASSERT_EQ(engine.apply_stop(stop_of(seq++)), Applied::Accepted);
        }

        auto next = start_at(seq, 10005, 0);
        next.anchor.timeline_id = "tl-2";
        ASSERT_EQ(engine.apply_start(next, kLegs25, good_clock(), 10005.0), Applied::Accepted);
        std::vector<double> queued;
        for (const MidiEvent& e : Internals::queue(engine))
            queued.push_back(e.due_ref_ms);
        ASSERT_EQ(queued.size(), c.queued.size()) << c.rate;
        for (std::size_t i = 0; i < queued.size(); ++i)
            EXPECT_DOUBLE_EQ(queued[i], c.queued[i]) << c.rate << " piece " << i + 1;

        for (MidiEvent& e : poll(engine, 10005.0, 10300.0, 5.0))
            events.push_back(std::move(e));
        expect_sorted(events);
        // Rolling starts after the last piece (position 65 to 75): the new
        // timeline's first full frame is frame 2, as at rate 1.
        const std::size_t full = next_full_frame(events);
        ASSERT_LT(full, events.size()) << c.rate;
        EXPECT_EQ(full, 9u) << c.rate;  // after the old full frame and pieces 0 to 7
        EXPECT_DOUBLE_EQ(events[full].due_ref_ms, 10085.0) << c.rate;
        EXPECT_EQ(events[full].data, engine::full_frame_message(tc25(0, 0, 0, 2))) << c.rate;
        const auto tcs = timecodes(events);
        ASSERT_GE(tcs.size(), 2u);
        EXPECT_EQ(tcs[0], tc25(0, 0, 0, 0)) << c.rate;  // the old timeline's, whole
        EXPECT_EQ(tcs[1], tc25(0, 0, 0, 2)) << c.rate;
    }
}

TEST(PopDue, SlewRunsAtTheToleranceRateUntilConverged) {
    struct Case {
        double target_offset_ms;  // target position minus current position
        double slewing_rate;
        double converges_after_ms;
    };
    const Case cases[] = {{+1.0, 1.001, 1000.0}, {-1.0, 0.999, 1000.0}, {+0.5, 1.001, 500.0}};
    for (const Case& c : cases) {
        OutputEngine engine = rolling(start_at(1, 10000, 3600000), kLegs25);
        Internals::slew_target(engine) = TimelineAnchor{10000.0, 3600000.0 + c.target_offset_ms, 1.0};
        double converged_at = -1.0;
        std::vector<MidiEvent> events;
        for (double now = 10010.0; now < 13000.0; now += 10.0) {
            for (MidiEvent& e : engine.pop_due(now))
                events.push_back(std::move(e));
            if (Internals::slew_target(engine)) {
                EXPECT_DOUBLE_EQ(Internals::anchor(engine).rate, c.slewing_rate) << now;
            } else if (converged_at < 0.0) {
                converged_at = now - 10000.0;
            }
        }
        EXPECT_NEAR(converged_at, c.converges_after_ms, 20.0) << c.target_offset_ms;
        EXPECT_EQ(Internals::anchor(engine).rate, 1.0);
        EXPECT_DOUBLE_EQ(Internals::anchor(engine).position_at(20000.0), 3610000.0 + c.target_offset_ms);
        // No quarter frame lost or repeated while slewing.
        expect_unbroken(timecodes(events));
    }

    // The same-timeline start 500 ppm off slews to the new rate at once (no position error).
    OutputEngine engine = rolling(start_at(1, 10000, 3600000), kLegs25);
    auto faster = start_at(2, 10000, 3600000);
    faster.anchor.timeline_rate = 1.0005;
    ASSERT_EQ(engine.apply_start(faster, kLegs25, good_clock(), 10000.0), Applied::Accepted);
    engine.pop_due(10000.0);
    EXPECT_EQ(Internals::slew_target(engine), std::nullopt);
    EXPECT_EQ(Internals::anchor(engine), (TimelineAnchor{10000.0, 3600000.0, 1.0005}));
}

// Quarter frames write the last emission only for the plan's first leg.
TEST(PopDue, LastEmissionFollowsThePlansFirstLeg) {
    struct Case {
        const char* name;
        std::vector<OutputLeg> legs;
        std::optional<FrameRate> recorded;
    };
    const Case cases[] = {
        {"MTC legs", {mtc_leg("A", FrameRate::Fps25), mtc_leg("B", FrameRate::Fps30)}, FrameRate::Fps25},
        {"other order", {mtc_leg("B", FrameRate::Fps30), mtc_leg("A", FrameRate::Fps25)}, FrameRate::Fps30},
        {"LTC leg first", {ltc_leg("L", FrameRate::Fps25), mtc_leg("A", FrameRate::Fps30)}, std::nullopt},
    };
    for (const Case& c : cases) {
        OutputEngine engine = rolling(start_at(1, 1000, 60000), c.legs);
        poll(engine, 1000.0, 1500.0, 10.0);
        if (!c.recorded) {
            EXPECT_EQ(engine.last_emission(), std::nullopt) << c.name;
            continue;
        }
        ASSERT_TRUE(engine.last_emission()) << c.name;
        EXPECT_EQ(engine.last_emission()->timecode.rate, *c.recorded) << c.name;
        EXPECT_NEAR(engine.last_emission()->position_ms, 60500.0, 10.0) << c.name;
    }
}

TEST(PopDue, LoopReseedsAtSequenceStartsWithoutFullFrame) {
    struct Case {
        FrameRate rate;
        Timecode before_jump;
        Timecode after_jump;
        Timecode next;
    };
    const Case cases[] = {
        {FrameRate::Fps30,
         {FrameRate::Fps30, 0, 0, 14, 28},
         {FrameRate::Fps30, 0, 0, 10, 0},
         {FrameRate::Fps30, 0, 0, 10, 2}},
        // 15000 ms is frame 375 at 25: the jump waits for the sequence at frame 376 (-> 251).
        {FrameRate::Fps25,
         {FrameRate::Fps25, 0, 0, 14, 24},
         {FrameRate::Fps25, 0, 0, 10, 1},
         {FrameRate::Fps25, 0, 0, 10, 3}},
    };
    for (const Case& c : cases) {
        OutputEngine engine;
        const std::vector<OutputLeg> legs = {mtc_leg("A", c.rate)};
        engine.apply_start(with_loop(start_at(1, 100000, 14000), std::nullopt, 10000, 5000), legs,
                           good_clock(), 100000.0);
        const auto events = poll(engine, 100000.0, 101500.0, 5.0);
        EXPECT_EQ(full_frame_count(events), 1u);
        const auto tcs = timecodes(events);
        std::size_t jump = 0;
        while (jump < tcs.size() && tcs[jump] != c.before_jump)
            ++jump;
        ASSERT_LT(jump + 2, tcs.size());
        EXPECT_EQ(tcs[jump + 1], c.after_jump);
        EXPECT_EQ(tcs[jump + 2], c.next);
        // The last emission (position 15500) is mapped into the loop.
        ASSERT_TRUE(engine.last_emission());
        EXPECT_NEAR(engine.last_emission()->position_ms, 10500.0, 10.0);
        EXPECT_EQ(engine.last_emission()->timecode.seconds, 10);
    }
}

TEST(PopDue, ShowEndStopsWhenTheNextQuarterFrameReachesIt) {
    struct Case {
        std::int64_t ends_at;
        double stop_time;  // when the quarter frame at the end falls due
        Timecode last_whole;
    };
    const Case cases[] = {
        {60020, 1220.0, tc25(0, 1, 0, 0)},    // mid-sequence: pieces 2 to 7 still go out
        {60000, 1200.0, tc25(0, 0, 59, 23)},  // on a sequence start: nothing is cut
    };
    for (const Case& c : cases) {
        OutputEngine engine;
        engine.apply_start(ending_at(start_at(1, 1000, 59800), c.ends_at), kLegs25, good_clock(), 1000.0);
        std::vector<MidiEvent> events;
        double stopped_at = -1.0;
        for (double now = 1000.0; now <= 1400.0; now += 10.0) {
            for (MidiEvent& e : engine.pop_due(now))
                events.push_back(std::move(e));
            if (stopped_at < 0.0 && engine.state().is<RollState::Stopped>()) stopped_at = now;
        }
        EXPECT_EQ(stopped_at, c.stop_time);
        EXPECT_EQ(engine.state(), RollState(RollState::Stopped{"show_complete"}));
        EXPECT_EQ(timecodes(events).back(), c.last_whole);
        EXPECT_LT(events.back().due_ref_ms, 1000.0 + static_cast<double>(c.ends_at - 59800) + 60.0);
        EXPECT_TRUE(Internals::queue(engine).empty());
        EXPECT_EQ(engine.next_due_ref_ms(), std::nullopt);
    }
}

// A loop with a count and no ends_at ends at restart + period * count, reached
// by the unmapped position: the mapped one never gets there.
TEST(ShowEnd, LoopWithCountEndsOnTheUnmappedPosition) {
    // Loop 10000 + 5000 x 3 ends at 25000; the timeline stands at 24000
    // (mapped 14000) at ref 1000, so the end falls due at ref 2000.
    const auto start = with_loop(start_at(1, 1000, 24000), 3, 10000, 5000);

    OutputEngine mtc;
    ASSERT_EQ(mtc.apply_start(start, kLegs25, good_clock(), 1000.0), Applied::Accepted);
    std::vector<MidiEvent> events;
    double stopped_at = -1.0;
    for (double now = 1000.0; now <= 2100.0; now += 10.0) {
        for (MidiEvent& e : mtc.pop_due(now))
            events.push_back(std::move(e));
        if (stopped_at < 0.0 && mtc.state().is<RollState::Stopped>()) stopped_at = now;
    }
    EXPECT_EQ(stopped_at, 2000.0);
    EXPECT_EQ(mtc.state(), RollState(RollState::Stopped{"show_complete"}));
    const auto tcs = timecodes(events);
    ASSERT_FALSE(tcs.empty());
    EXPECT_EQ(tcs.front(), tc25(0, 0, 14, 0));
    EXPECT_EQ(tcs.back(), tc25(0, 0, 14, 24));  // frame 624 (position 24960), mapped

    OutputEngine ltc;
    ASSERT_EQ(ltc.apply_start(start, {ltc_leg("L", FrameRate::Fps25)}, good_clock(), 1000.0),
              Applied::Accepted);
    EXPECT_EQ(ltc.position_now(OutputKind::Ltc, 1999.0),
              (LegPosition{true, 2.0, 5000.0, 14999.0, OutputKind::Ltc, FrameRate::Fps25}));
    // 0.001 ms short of the end the last pass is already counted, yet the show plays on.
    const auto last = ltc.position_now(OutputKind::Ltc, 1999.9995);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->loops, 3.0);
    EXPECT_TRUE(ltc.state().is<RollState::Rolling>());
    EXPECT_EQ(ltc.position_now(OutputKind::Ltc, 2000.0), std::nullopt);
    EXPECT_EQ(ltc.state(), RollState(RollState::Stopped{"show_complete"}));
}

TEST(NextDue, FollowsQueueArmingAndRolls) {
    OutputEngine idle;
    EXPECT_EQ(idle.next_due_ref_ms(), std::nullopt);

    OutputEngine armed_mtc;
    auto start = start_at(1, 50000, 0);
    start.preroll_ms = 10000;
    armed_mtc.apply_start(start, kLegs25, good_clock(), 0.0);
    EXPECT_EQ(armed_mtc.next_due_ref_ms(), 40000.0);

    OutputEngine armed_ltc;
    armed_ltc.apply_start(start, {ltc_leg("L", FrameRate::Fps25)}, good_clock(), 0.0);
    EXPECT_EQ(armed_ltc.next_due_ref_ms(), std::nullopt);
    Internals::queue(armed_ltc).push_back(MidiEvent{"Q", 7.0, false, {}});
    EXPECT_EQ(armed_ltc.next_due_ref_ms(), 7.0);  // the queue counts whatever the legs

    OutputEngine rolling_engine = rolling(start_at(1, 10000, 0), kLegs25);
    EXPECT_EQ(rolling_engine.next_due_ref_ms(), 10010.0);
    Internals::queue(rolling_engine).push_back(MidiEvent{"Q", 10005.0, false, {}});
    EXPECT_EQ(rolling_engine.next_due_ref_ms(), 10005.0);
}

// One leg late is enough: the cut completes the begun sequence of every MTC
// leg and restarts all of them, once, each with one full frame.
TEST(PopDue, ALateRollCutsEveryMtcLegOnce) {
    const std::vector<OutputLeg> legs = {mtc_leg("A", FrameRate::Fps30), mtc_leg("B", FrameRate::Fps24)};
    OutputEngine engine;
    ASSERT_EQ(engine.apply_start(start_at(1, 10000, 0), legs, good_clock(), 10000.0), Applied::Accepted);
    std::vector<MidiEvent> events = poll(engine, 10000.0, 10020.0, 10.0);  // A: pieces 0-2, B: pieces 0-1
    // At 10300 A's next quarter frame (due 10025) is more than 8 frames late,
    // B's (due 10020.8) is not yet.
    const auto cut = engine.pop_due(10300.0);
    ASSERT_EQ(cut.size(), 5u + 6u);  // the rest of both begun sequences, nothing else
    EXPECT_EQ(full_frame_count(cut), 0u);
    events.insert(events.end(), cut.begin(), cut.end());
    for (MidiEvent& e : poll(engine, 10305.0, 11300.0, 5.0))
        events.push_back(std::move(e));

    struct Leg {
        const char* id;
        FrameRate rate;
        int restart_frame;  // the even frame at or after position 300
    };
    for (const Leg& leg : {Leg{"A", FrameRate::Fps30, 10}, Leg{"B", FrameRate::Fps24, 8}}) {
        std::vector<MidiEvent> own;
        for (const MidiEvent& e : events)
            if (e.output_id == leg.id) own.push_back(e);
        expect_sorted(own);
        EXPECT_EQ(full_frame_count(own), 2u) << leg.id;  // the opening one and the restart's
        const auto tcs = timecodes(own);
        ASSERT_GE(tcs.size(), 10u) << leg.id;
        EXPECT_EQ(tcs[0], engine::timecode_of_frame(leg.rate, 0)) << leg.id;  // whole, despite the cut
        EXPECT_EQ(tcs[1], engine::timecode_of_frame(leg.rate, leg.restart_frame)) << leg.id;
        expect_unbroken(std::vector<Timecode>(tcs.begin() + 1, tcs.end()));
    }
}

// A pause drops the slew target it interrupts: the resumed roll runs exactly
// on the commanded anchor, not 1000 ppm off towards where the slew was going.
TEST(PopDue, PausingASlewAndResumingRollsOnTheCommandedAnchor) {
    OutputEngine engine = rolling(start_at(1, 10000, 3600000), kLegs25);
    poll(engine, 10010.0, 10020.0, 10.0);
    // Half a frame ahead: a slew, still far from converged at the pause.
    ASSERT_EQ(engine.apply_start(start_at(2, 10000, 3600020), kLegs25, good_clock(), 10025.0),
              Applied::Accepted);
    poll(engine, 10030.0, 10200.0, 10.0);
    ASSERT_TRUE(Internals::slew_target(engine));

    auto pause = start_at(3, 10205, 3600225);
    pause.anchor.state = AnchorState::Paused;
    pause.anchor.timeline_rate = 0.0;
    ASSERT_EQ(engine.apply_start(pause, kLegs25, good_clock(), 10205.0), Applied::Accepted);
    poll(engine, 10210.0, 11200.0, 10.0);  // cut pieces only

    // Resumed a second later at the paused position: the abandoned target
    // would now be about a second ahead.
    ASSERT_EQ(engine.apply_start(start_at(4, 11205, 3600225), kLegs25, good_clock(), 11205.0),
              Applied::Accepted);
    const auto events = poll(engine, 11205.0, 14205.0, 5.0);
    expect_uncut_roll(events, tc25(1, 0, 0, 6));
    // Frame 90006 (position 3600240) is due at 11220; every quarter frame
    // after it 10 ms later, at rate 1.
    const auto qfs = quarter_frames(events);
    ASSERT_GE(qfs.size(), 290u);
    for (std::size_t k = 0; k < qfs.size(); ++k)
        ASSERT_NEAR(qfs[k].due_ref_ms, 11220.0 + 10.0 * static_cast<double>(k), 1e-6) << k;
}

// A loop whose region begins before position 0 plays negative positions to
// LTC and holds MTC at 00:00:00:00 there, since MTC has no label before zero.
TEST(PopDue, ALoopBeginningBeforeZeroHoldsMtcAtZeroWhileMappedBelowIt) {
    // The region runs from -1000 to 1000; the timeline starts at -1000.
    const auto start = with_loop(start_at(1, 10000, -1000), std::nullopt, -1000, 2000);
    const std::vector<OutputLeg> legs = {mtc_leg("A", FrameRate::Fps25), ltc_leg("L", FrameRate::Fps25)};
    OutputEngine engine;
    ASSERT_EQ(engine.apply_start(start, legs, good_clock(), 10000.0), Applied::Accepted);

    // Silent MTC up to position 0 while LTC gets the negative positions.
    EXPECT_TRUE(poll(engine, 10000.0, 10990.0, 10.0).empty());
    EXPECT_EQ(engine.position_now(OutputKind::Ltc, 10500.0),
              (LegPosition{true, 0.0, 2000.0, -500.0, OutputKind::Ltc, FrameRate::Fps25}));

    // Positions 0 to 1000: counting up from 00:00:00:00.
    const auto first_pass = poll(engine, 11000.0, 11990.0, 10.0);
    ASSERT_FALSE(first_pass.empty());
    EXPECT_TRUE(first_pass.front().full_frame);
    EXPECT_DOUBLE_EQ(first_pass.front().due_ref_ms, 11000.0);
    auto tcs = timecodes(first_pass);
    EXPECT_EQ(tcs.front(), tc25(0, 0, 0, 0));
    EXPECT_EQ(tcs.back(), tc25(0, 0, 0, 22));

    // Positions 1000 to 2000 map back to -1000 to 0: every sequence re-seeded
    // at 00:00:00:00, the last emission at the mapped (negative) position.
    EXPECT_EQ(engine.position_now(OutputKind::Ltc, 12500.0),
              (LegPosition{true, 1.0, 2000.0, -500.0, OutputKind::Ltc, FrameRate::Fps25}));
    const auto below_zero = poll(engine, 12000.0, 12990.0, 10.0);
    EXPECT_EQ(full_frame_count(below_zero), 0u);
    for (const Timecode& tc : timecodes(below_zero))
        EXPECT_EQ(tc, tc25(0, 0, 0, 0));
    ASSERT_TRUE(engine.last_emission());
    EXPECT_LT(engine.last_emission()->position_ms, 0.0);
    EXPECT_EQ(engine.last_emission()->timecode, tc25(0, 0, 0, 0));

    // From mapped position 0 on it counts up again.
    tcs = timecodes(poll(engine, 13000.0, 13500.0, 10.0));
    ASSERT_GE(tcs.size(), 3u);
    EXPECT_EQ(tcs[1].frames_difference(tcs[0]), 2);
}

// The emitter hands events to a scheduling sink ahead of their due times. A
// step that comes while some are on their way out rolls on after them, so
// that two timecodes never interleave on the wire, and the answer to the step
// already shows where the output now plays from.
TEST(ApplyStart, AStepRollsAfterWhatWasHandedOutAndRecordsTheNewPosition) {
    OutputEngine engine = rolling(start_at(1, 10000, 3600000), kLegs25);
    // Handed out 50 ms ahead: pieces 1 to 7, the sequence complete.
    const auto handed = engine.pop_due(10070.0);
    ASSERT_EQ(handed.size(), 7u);
    ASSERT_EQ(engine.last_emitted(), (std::pair<std::int64_t, std::string>{3600070, "01:00:00:01"}));

    // At 10020, 1950 ms ahead; from now the new roll would begin at frame
    // 90050, due at 10050, among the pieces handed out.
    ASSERT_EQ(engine.apply_start(start_at(2, 10000, 3601950), kLegs25, good_clock(), 10020.0),
              Applied::Accepted);
    // From the position at 10070 (3602020, frame 90050.5) on the next even
    // frame: 90052, position 3602080, due 10130.
    EXPECT_EQ(engine.last_emitted(), (std::pair<std::int64_t, std::string>{3602080, "01:00:02:02"}));
    EXPECT_EQ(engine.next_due_ref_ms(), 10130.0);
    EXPECT_TRUE(engine.pop_due(10125.0).empty());
    const auto after = engine.pop_due(10130.0);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(after[0].full_frame);
    EXPECT_EQ(after[0].data, engine::full_frame_message(tc25(1, 0, 2, 2)));
    EXPECT_EQ(engine.last_emitted(), (std::pair<std::int64_t, std::string>{3602080, "01:00:02:02"}));
}

// After the reference time stepped back, what was handed out before the
// step lies far ahead of now and is not in flight: a step starts its roll
// from now instead of going silent until the old hand-out time comes round.
TEST(ApplyStart, AStepAfterTheReferenceTimeSteppedBackRollsFromNow) {
    OutputEngine engine = rolling(start_at(1, 10000, 3600000), kLegs25);
    for (double now = 10000.0; now <= 20000.0; now += 10.0) engine.pop_due(now);
    ASSERT_EQ(engine.apply_start(start_at(2, 15000, 3700000), kLegs25, good_clock(), 15000.0),
              Applied::Accepted);
    // The begun sequence is completed, then the new roll's full frame.
    const auto after = engine.pop_due(15100.0);
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const auto& event) { return event.full_frame; }));
}

// What a resume or a step records for the plan's first leg: the first
// timecode of its new MTC roll, or the LTC frame at the position now; a slew
// moves nothing and records nothing.
TEST(ApplyStart, AResumeOrStepRecordsWhereTheFirstLegNowPlaysFrom) {
    struct Case {
        const char* name;
        std::vector<OutputLeg> legs;
        bool paused_first;
        std::int64_t new_position;  // anchored at ref 10000
        std::pair<std::int64_t, std::string> recorded;
    };
    const Case cases[] = {
        // The MTC roll starts after the cut pieces (due up to 10070), from
        // position 3602070: frame 90051.75 -> 90052. The LTC frame at 10030,
        // position 3602030, is 90050.
        {"MTC step", kLegs25, false, 3602000, {3602080, "01:00:02:02"}},
        {"MTC resume", kLegs25, true, 3602000, {3602080, "01:00:02:02"}},
        {"LTC step", {ltc_leg("L", FrameRate::Fps25)}, false, 3602000, {3602030, "01:00:02:00"}},
        {"LTC resume",
         {ltc_leg("L", FrameRate::Fps25), mtc_leg("A", FrameRate::Fps30)},
         true,
         3602000,
         {3602030, "01:00:02:00"}},
        {"slew", kLegs25, false, 3600010, {3600020, "01:00:00:00"}},
    };
    for (const Case& c : cases) {
        OutputEngine engine = rolling(start_at(1, 10000, 3600000), c.legs);
        engine.pop_due(10020.0);
        engine.note_emitted(OutputKind::Ltc, tc25(1, 0, 0, 0), 3600020.0);
        std::uint64_t seq = 2;
        if (c.paused_first) {
            auto pause = start_at(seq++, 10025, 3600025);
            pause.anchor.state = AnchorState::Paused;
            ASSERT_EQ(engine.apply_start(pause, c.legs, good_clock(), 10025.0), Applied::Accepted);
        }
        ASSERT_EQ(engine.apply_start(start_at(seq, 10000, c.new_position), c.legs, good_clock(), 10030.0),
                  Applied::Accepted)
            << c.name;
        EXPECT_EQ(engine.last_emitted(), c.recorded) << c.name;
    }
}

// A pause records where the commanded timeline stands for the plan's first
// leg, not what the output emitted last: a new timeline that arrives paused
// has emitted nothing, and a pause of the rolling one may hold it elsewhere.
// The cut pieces that still go out after it leave the record as it is.
TEST(ApplyStart, APauseRecordsWhereTheCommandedTimelineStands) {
    const std::vector<OutputLeg> legs30 = {mtc_leg("A", FrameRate::Fps30)};
    const std::vector<OutputLeg> ltc_first = {ltc_leg("L", FrameRate::Fps25), mtc_leg("A", FrameRate::Fps30)};
    struct Pause {
        const char* timeline_id;
        std::int64_t position;
        double rate;
        AnchorState state = AnchorState::Playing;
        std::optional<std::int64_t> loop_period = std::nullopt;  // restarting at 0
    };
    struct Case {
        const char* name;
        std::vector<OutputLeg> legs;
        Pause pause;
        std::pair<std::int64_t, std::string> recorded;
    };
    const Case cases[] = {
        {"new timeline at rate 0", legs30, {"tl-2", 3600000, 0.0}, {3600000, "01:00:00:00"}},
        {"new timeline marked paused",
         legs30,
         {"tl-2", 3600000, 1.0, AnchorState::Paused},
         {3600000, "01:00:00:00"}},
        {"new timeline at a negative rate", legs30, {"tl-2", 7200500, -1.0}, {7200500, "02:00:00:15"}},
        {"the rolling timeline held back", legs30, {"tl", 3600000, 0.0}, {3600000, "01:00:00:00"}},
        {"LTC first", ltc_first, {"tl-2", 3600050, 0.0}, {3600050, "01:00:00:01"}},
        {"before zero", legs30, {"tl-2", -500, 0.0}, {-500, "00:00:00:00"}},
        {"in a loop", legs30, {"tl-2", 25000, 0.0, AnchorState::Playing, 10000}, {5000, "00:00:05:00"}},
        // A frame's first millisecond is that frame at every rate.
        {"on a frame start at 25", {mtc_leg("A", FrameRate::Fps25)}, {"tl-2", 1160, 0.0}, {1160, "00:00:01:04"}},
        {"on a frame start at 29.97",
         {mtc_leg("A", FrameRate::Fps2997Df)},
         {"tl-2", 1001, 0.0},
         {1001, "00:00:01;00"}},
        {"on a frame start at 30", legs30, {"tl-2", 4100, 0.0}, {4100, "00:00:04:03"}},
    };
    for (const Case& c : cases) {
        // Rolling at 01:01:31:29, as in the field; an LTC first leg notes
        // its frames itself.
        OutputEngine engine = rolling(start_at(1, 10000, 3691975), c.legs);
        poll(engine, 10000.0, 10100.0, 10.0);
        engine.note_emitted(OutputKind::Ltc, Timecode{FrameRate::Fps25, 1, 1, 32, 1}, 3692075.0);
        ASSERT_TRUE(engine.last_emitted()) << c.name;
        ASSERT_GT(engine.last_emitted()->first, 3691975) << c.name;

        auto pause = start_at(2, 10105, c.pause.position);
        pause.anchor.timeline_id = c.pause.timeline_id;
        pause.anchor.timeline_rate = c.pause.rate;
        pause.anchor.state = c.pause.state;
        if (c.pause.loop_period) pause = with_loop(pause, std::nullopt, 0, *c.pause.loop_period);
        ASSERT_EQ(engine.apply_start(pause, c.legs, good_clock(), 10105.0), Applied::Accepted) << c.name;
        ASSERT_TRUE(engine.state().is<RollState::Paused>()) << c.name;
        EXPECT_EQ(engine.last_emitted(), c.recorded) << c.name;

        poll(engine, 10110.0, 11000.0, 10.0);  // the rest of the cut sequence
        EXPECT_EQ(engine.last_emitted(), c.recorded) << c.name;
    }
}

// MTC and the reported labels never leave 00-23 hours: a roll runs on from
// 23:59:59 into 00:00:00, and a position days out carries its time of day.
TEST(PopDue, LabelsWrapAtTwentyFourHours) {
    OutputEngine engine;
    ASSERT_EQ(engine.apply_start(start_at(1, 10000, 86400000 - 400), kLegs25, good_clock(), 10000.0),
              Applied::Accepted);
    const auto events = poll(engine, 10000.0, 11000.0, 10.0);
    EXPECT_EQ(events.front().data, engine::full_frame_message(tc25(23, 59, 59, 15)));
    EXPECT_EQ(full_frame_count(events), 1u);
    const auto tcs = timecodes(events);
    ASSERT_GE(tcs.size(), 8u);
    EXPECT_EQ(tcs[4], tc25(23, 59, 59, 23));
    EXPECT_EQ(tcs[5], tc25(0, 0, 0, 0));
    EXPECT_EQ(tcs[6], tc25(0, 0, 0, 2));
    EXPECT_EQ(engine.last_emitted()->second.substr(0, 9), "00:00:00:");

    OutputEngine days_out = rolling(start_at(1, 10000, std::int64_t{207} * 3600000 + 67920), kLegs25);
    EXPECT_EQ(days_out.last_emitted(), (std::pair<std::int64_t, std::string>{745267920, "15:01:07:23"}));
}

TEST(PopDue, AbsurdRatesStayBoundedPerCall) {
    const std::vector<OutputLeg> legs = {mtc_leg("A", FrameRate::Fps30), mtc_leg("B", FrameRate::Fps24)};
    struct Case {
        double rate;
        // Most events per leg and call: (8 + 1) * 4 * 16 + 1 quarter frames
        // (the bound stops growing at rate 16), and once the roll has fallen
        // 8 frames behind, the 7 remaining pieces of its cut and the fresh
        // roll's full frame.
        std::size_t per_leg;
    };
    const Case cases[] = {
        {1e6, 7 + 1 + 577},
        {1e9, 7 + 1 + 577},
        {1e12, 7 + 1 + 577},
        // Positions beyond what frame numbers follow: still bounded.
        {1e300, 7 + 1 + 577},
        {std::numeric_limits<double>::max(), 7 + 1 + 577},
    };
    for (const Case& c : cases) {
        // No start commands such a rate (it is refused); the anchor is set
        // directly, to show that the engine lock's work stays bounded whatever
        // the anchor.
        OutputEngine engine;
        ASSERT_EQ(engine.apply_start(start_at(1, 1000, 0), legs, good_clock(), 1000.0), Applied::Accepted);
        Internals::anchor(engine).rate = c.rate;
        for (double now = 1000.0; now < 2000.0; now += 10.0) {
            const auto events = engine.pop_due(now);
            ASSERT_LE(events.size(), legs.size() * c.per_leg) << c.rate << " at " << now;
            ASSERT_LE(Internals::queue(engine).size(), legs.size() * 7);
        }
        EXPECT_TRUE(engine.state().is<RollState::Rolling>());
    }
    // A tiny positive rate stands still: at most the quarter frame at the start
    // position (a hair before it in doubles), then nothing.
    OutputEngine slow;
    auto start = start_at(1, 1000, 5000);
    start.anchor.timeline_rate = 1e-300;
    slow.apply_start(start, legs, good_clock(), 1000.0);
    EXPECT_LE(quarter_frames(poll(slow, 1000.0, 2000.0, 10.0)).size(), legs.size());

    // Double speed is not absurd: every quarter frame goes out, in order.
    OutputEngine fast;
    start = start_at(1, 1000, 0);
    start.anchor.timeline_rate = 2.0;
    fast.apply_start(start, kLegs25, good_clock(), 1000.0);
    const auto tcs = timecodes(poll(fast, 1000.0, 3000.0, 10.0));
    ASSERT_EQ(tcs.size(), 50u);
    expect_unbroken(tcs);
}

}  // namespace
}  // namespace bv_gateway_core
