// The input lock engine: lock on the ninth regular observation, regularity
// tolerance, drift corrections, loss deadlines, re-acquisition and rate
// resolution.

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bv_gateway_core/engine/frame_timecode.hpp"
#include "bv_gateway_core/input.hpp"

namespace bv_gateway_core {
namespace {

using brenovalt_mtc::FrameRate;
using brenovalt_mtc::Timecode;

// A regular stream: observation k carries frame first_frame + k * step and
// arrives at t0 + k * step frame durations, plus any offset.
struct Stream {
    FrameRate rate = FrameRate::Fps30;
    std::int64_t step = 2;  // frames per observation: 2 for MTC, 1 for LTC
    std::int64_t first_frame = 108000;
    double t0 = 50000.0;

    Timecode tc(std::int64_t k) const { return engine::timecode_of_frame(rate, first_frame + k * step); }
    double ref(std::int64_t k) const {
        return t0 + static_cast<double>(k * step) * brenovalt_mtc::frame_duration_ms(rate);
    }
};

InputEngine engine_for(const Stream& s, std::optional<FrameRate> declared = std::nullopt) {
    return s.step == 2 ? InputEngine::for_mtc(declared) : InputEngine::for_ltc(declared);
}

// Index of the first observation (0-based) that returned a lock, or -1.
int first_lock(
    InputEngine& engine, const Stream& s, int count, const std::function<double(int)>& offset,
    const std::function<std::int64_t(int)>& frame_shift = [](int) { return 0; }) {
    for (int k = 0; k < count; ++k) {
        Timecode tc = engine::timecode_of_frame(s.rate, s.first_frame + k * s.step + frame_shift(k));
        if (auto event = engine.on_observation(s.ref(k) + offset(k), tc)) {
            if (event->get_if<InputEvent::Locked>()) return k;
        }
    }
    return -1;
}

TEST(InputEngine, LocksOnTheNinthRegularObservation) {
    const Stream streams[] = {
        {FrameRate::Fps30, 2},     {FrameRate::Fps25, 2}, {FrameRate::Fps24, 2},
        {FrameRate::Fps2997Df, 2}, {FrameRate::Fps30, 1}, {FrameRate::Fps25, 1},
    };
    for (const Stream& s : streams) {
        InputEngine engine = engine_for(s);
        EXPECT_TRUE(engine.phase.is<InputLockPhase::Idle>());
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(engine.on_observation(s.ref(k), s.tc(k)), std::nullopt) << k;
            EXPECT_EQ(engine.phase, InputLockPhase(InputLockPhase::Candidate{static_cast<std::uint32_t>(k)}));
        }
        const auto event = engine.on_observation(s.ref(8), s.tc(8));
        ASSERT_TRUE(event) << s.tc(8);
        const double position = s.tc(8).to_position_ms();
        EXPECT_EQ(*event, InputEvent(InputEvent::Locked{s.tc(8), false, position, s.ref(8), 0.0}));
        EXPECT_EQ(engine.phase, InputLockPhase(InputLockPhase::Locked{0}));
        EXPECT_EQ(engine.anchor_position_ms, position);
        EXPECT_EQ(engine.anchor_ref_ms, s.ref(8));
        EXPECT_TRUE(engine.lock_reported);
        EXPECT_EQ(engine.last_locked, (ObservedTimecode{position, s.ref(8), s.tc(8)}));
    }
}

TEST(InputEngine, OneIrregularStepRestartsTheCount) {
    struct Case {
        const char* name;
        double gap_change_ms;     // added to observation 4 and every later one
        std::int64_t frame_skip;  // frames added likewise
        int locks_at;
    };
    const Case cases[] = {
        {"10 ms late is regular", 10.0, 0, 8}, {"10 ms early is regular", -10.0, 0, 8},
        {"11 ms late restarts", 11.0, 0, 12},  {"11 ms early restarts", -11.0, 0, 12},
        {"three frames restart", 0.0, 1, 12},  {"a repeated timecode restarts", 0.0, -2, 12},
    };
    // At 25 frames per second the spacings are exact in doubles, so the 10 ms
    // boundary is too.
    for (const Stream& s : {Stream{FrameRate::Fps25, 2}, Stream{FrameRate::Fps25, 1}}) {
        for (const Case& c : cases) {
            InputEngine engine = engine_for(s);
            const int lock = first_lock(
                engine, s, 20, [&](int k) { return k >= 4 ? c.gap_change_ms : 0.0; },
                [&](int k) { return k >= 4 ? c.frame_skip : 0; });
            EXPECT_EQ(lock, c.locks_at) << c.name << " step " << s.step;
        }
    }
}

TEST(InputEngine, CorrectsAfterTwoExcursionsOfTheSameSign) {
    struct Case {
        std::vector<double> errors;  // position error of observations 9, 10, ... against the anchor
        std::vector<InputLockPhase> phases;
        int corrected_at;  // index into errors, or -1
    };
    using L = InputLockPhase::Locked;
    const Case cases[] = {
        {{30.0, 30.0}, {L{1}, L{0}}, 1},    {{-30.0, -30.0}, {L{-1}, L{0}}, 1},
        {{30.0, -30.0}, {L{1}, L{-1}}, -1}, {{30.0, 10.0, 30.0}, {L{1}, L{0}, L{1}}, -1},
        {{25.0, 25.0}, {L{0}, L{0}}, -1},  // at the threshold: no excursion
    };
    const Stream s{FrameRate::Fps30, 2};
    for (const Case& c : cases) {
        InputEngine engine = engine_for(s);
        ASSERT_EQ(first_lock(engine, s, 9, [](int) { return 0.0; }), 8);
        for (std::size_t i = 0; i < c.errors.size(); ++i) {
            const auto k = static_cast<std::int64_t>(9 + i);
            // Arriving e ms early puts the position e ms ahead of the anchor.
            const double ref = s.ref(k) - c.errors[i];
            const auto event = engine.on_observation(ref, s.tc(k));
            EXPECT_EQ(engine.phase, c.phases[i]) << i;
            if (static_cast<int>(i) != c.corrected_at) {
                EXPECT_EQ(event, std::nullopt) << i;
                continue;
            }
            ASSERT_TRUE(event);
            const auto* locked = event->get_if<InputEvent::Locked>();
            ASSERT_TRUE(locked);
            EXPECT_TRUE(locked->correction);
            EXPECT_EQ(locked->timecode, s.tc(k));
            EXPECT_EQ(locked->position_ms, s.tc(k).to_position_ms());
            EXPECT_EQ(locked->ref_ms, ref);
            EXPECT_NEAR(locked->sigma_ms, std::sqrt(171.0), 1e-6);  // variance 90, then 171
            EXPECT_NEAR(engine.drift_variance, 171.0, 1e-6);
            EXPECT_EQ(engine.anchor_ref_ms, ref);
        }
    }
}

// The drift variance is v * 0.9 + e * (e * 0.1) and the loss deadline
// extra + (loss * frame + (last + step * frame)), grouped as written: for these
// inputs any other grouping lands on a neighbouring double.
TEST(InputEngine, VarianceAndDeadlineKeepTheirEvaluationOrder) {
    InputEngine engine = InputEngine::for_mtc(FrameRate::Fps25);
    // Locked on position 0 at ref 0; whole seconds at 25 have exact positions,
    // so the errors below are exact too.
    engine.phase = InputLockPhase::Locked{0};
    engine.lock_reported = true;
    EXPECT_EQ(engine.on_observation(4000.0 - 48.0, Timecode{FrameRate::Fps25, 0, 0, 4, 0}), std::nullopt);
    EXPECT_EQ(engine.drift_variance, 230.40000000000003);  // (e * e) * 0.1 gives 230.4
    const auto event = engine.on_observation(5000.0 - 25.5, Timecode{FrameRate::Fps25, 0, 0, 5, 0});
    EXPECT_EQ(engine.drift_variance, 272.38500000000005);
    ASSERT_TRUE(event);
    ASSERT_TRUE(event->get_if<InputEvent::Locked>());
    EXPECT_EQ(event->get_if<InputEvent::Locked>()->sigma_ms, std::sqrt(272.38500000000005));

    InputEngine fresh = InputEngine::for_mtc(std::nullopt);
    fresh.on_observation(123456789.123, Timecode{FrameRate::Fps30, 1, 0, 0, 0});
    EXPECT_EQ(fresh.next_deadline_ref_ms(), 123456942.45633334);  // other groupings: ...332
}

TEST(InputEngine, DeclaresLossAtTheDeadline) {
    struct Case {
        Stream stream;
        double after_last_ms;
    };
    const Case cases[] = {
        {{FrameRate::Fps30, 2}, 153.333}, {{FrameRate::Fps25, 2}, 180.0}, {{FrameRate::Fps24, 2}, 186.667},
        {{FrameRate::Fps30, 1}, 120.0},   {{FrameRate::Fps25, 1}, 140.0}, {{FrameRate::Fps24, 1}, 145.0},
    };
    for (const Case& c : cases) {
        const Stream& s = c.stream;
        InputEngine engine = engine_for(s);
        EXPECT_EQ(engine.next_deadline_ref_ms(), std::nullopt);
        ASSERT_EQ(first_lock(engine, s, 12, [](int) { return 0.0; }), 8);
        const double last = s.ref(8);  // feeding stops at the lock
        const double deadline = *engine.next_deadline_ref_ms();
        EXPECT_NEAR(deadline - last, c.after_last_ms, 0.001);

        EXPECT_EQ(engine.step(deadline - 0.001), std::nullopt);
        const auto lost = engine.step(deadline);
        const double extrapolated = engine.anchor_position_ms + (deadline - engine.anchor_ref_ms);
        EXPECT_EQ(lost, InputEvent(InputEvent::Lost{deadline, true, extrapolated}));
        EXPECT_TRUE(engine.phase.is<InputLockPhase::Idle>());
        EXPECT_EQ(engine.last_observation, std::nullopt);
        EXPECT_FALSE(engine.lock_reported);
        EXPECT_TRUE(engine.last_locked);  // kept for re-acquisition
        EXPECT_EQ(engine.step(deadline + 1000.0), std::nullopt);
    }
}

TEST(InputEngine, LossReportsOnlyAfterALock) {
    const Stream s{FrameRate::Fps30, 2};
    // Never locked: silent, but back to idle.
    InputEngine fresh = engine_for(s);
    first_lock(fresh, s, 5, [](int) { return 0.0; });
    EXPECT_EQ(fresh.step(s.ref(4) + 1000.0), std::nullopt);
    EXPECT_TRUE(fresh.phase.is<InputLockPhase::Idle>());

    // Locked, then a jump of more than five frames: candidate again, and the
    // loss that follows says it was no longer locked.
    InputEngine engine = engine_for(s);
    ASSERT_EQ(first_lock(engine, s, 9, [](int) { return 0.0; }), 8);
    EXPECT_EQ(engine.on_observation(s.ref(9) - 170.0, s.tc(9)), std::nullopt);
    EXPECT_EQ(engine.phase, InputLockPhase(InputLockPhase::Candidate{0}));
    EXPECT_TRUE(engine.lock_reported);
    const auto lost = engine.step(s.ref(9) + 1000.0);
    ASSERT_TRUE(lost);
    EXPECT_FALSE(lost->get_if<InputEvent::Lost>()->was_locked);
}

TEST(InputEngine, ReacquiresNearTheOldTimelineOrAfterAProvisionalSecond) {
    const Stream s{FrameRate::Fps30, 2};
    struct Case {
        const char* name;
        double resume_offset_ms;  // where the resumed stream stands against the old timeline
        int locks_at;             // observation index of the resumed stream
    };
    const Case cases[] = {
        {"within 500 ms", 300.0, 8},
        {"elsewhere: provisional for a second", 2000.0, 8 + 15},  // 15 steps of 66.7 ms reach 1000 ms
        {"far behind", -5000.0, 8 + 15},
    };
    for (const Case& c : cases) {
        InputEngine engine = engine_for(s);
        ASSERT_EQ(first_lock(engine, s, 9, [](int) { return 0.0; }), 8);
        ASSERT_TRUE(engine.step(s.ref(8) + 500.0));

        // The old timeline extrapolated to the resume time, shifted.
        Stream resumed = s;
        resumed.t0 = s.ref(8) + 3000.0;
        const double resume_position = s.tc(8).to_position_ms() + 3000.0 + c.resume_offset_ms;
        resumed.first_frame = static_cast<std::int64_t>(std::llround(resume_position / 33.333333333333336));
        int lock = -1;
        std::optional<InputEvent> event;
        for (int k = 0; k < 40 && lock < 0; ++k) {
            event = engine.on_observation(resumed.ref(k), resumed.tc(k));
            if (k == 8 && c.locks_at > 8) {
                EXPECT_TRUE(engine.phase.is<InputLockPhase::Provisional>()) << c.name;
            }
            if (event) lock = k;
        }
        EXPECT_EQ(lock, c.locks_at) << c.name;
        ASSERT_TRUE(event);
        const auto* locked = event->get_if<InputEvent::Locked>();
        EXPECT_FALSE(locked->correction);
        EXPECT_EQ(locked->ref_ms, resumed.ref(lock));  // anchored where the wait ends
        EXPECT_EQ(locked->position_ms, resumed.tc(lock).to_position_ms());
    }

    // A provisional phase that leaves the lock window counts again from zero.
    InputEngine engine = engine_for(s);
    ASSERT_EQ(first_lock(engine, s, 9, [](int) { return 0.0; }), 8);
    ASSERT_TRUE(engine.step(s.ref(8) + 500.0));
    Stream resumed = s;
    resumed.t0 = s.ref(8) + 3000.0;
    resumed.first_frame = s.first_frame + 3000;
    first_lock(engine, resumed, 9, [](int) { return 0.0; });
    ASSERT_TRUE(engine.phase.is<InputLockPhase::Provisional>());
    EXPECT_EQ(engine.on_observation(resumed.ref(9) + 200.0, resumed.tc(9)), std::nullopt);
    EXPECT_EQ(engine.phase, InputLockPhase(InputLockPhase::Candidate{0}));
}

// The eighth regular step locks at once when it stands within 500 ms of the
// last lock's extrapolation (500 included), else goes provisional.
TEST(InputEngine, ReacquireBoundaryIsInclusive) {
    // 25 fps, whole seconds: every position and time below is exact.
    const Timecode previous{FrameRate::Fps25, 0, 0, 3, 23};
    const Timecode current{FrameRate::Fps25, 0, 0, 4, 0};  // position 4000 at ref 10000
    struct Case {
        double last_locked_position;  // at ref 9000: extrapolated to 1000 ms more at ref 10000
        bool locks;
    };
    const Case cases[] = {{2500.0, true}, {3500.0, true}, {2499.5, false}, {3500.5, false}};
    for (const Case& c : cases) {
        InputEngine engine = InputEngine::for_mtc(std::nullopt);
        engine.phase = InputLockPhase::Candidate{7};
        engine.last_observation = ObservedTimecode{previous.to_position_ms(), 9920.0, previous};
        engine.last_locked = ObservedTimecode{c.last_locked_position, 9000.0, previous};
        const auto event = engine.on_observation(10000.0, current);
        EXPECT_EQ(event.has_value(), c.locks) << c.last_locked_position;
        EXPECT_EQ(engine.phase.is<InputLockPhase::Provisional>(), !c.locks) << c.last_locked_position;
    }
}

// A provisional lock keeps waiting while an observation stands within five
// frames of the provisional anchor (five included), goes back to counting
// beyond that, and locks once a second has passed (a second included).
TEST(InputEngine, ProvisionalWindowEdgesAreInclusive) {
    // 25 fps: frames are 40 ms, positions whole, the window exactly 200 ms.
    struct Case {
        double anchor_position;  // at ref 10000
        double ref;
        double position;  // of the observation
        bool stays;       // provisional (or locked), not back to counting
        bool locks;
    };
    const Case cases[] = {
        {4000.0, 10480.0, 4680.0, true, false},   // 200 ms ahead
        {4000.0, 10480.0, 4280.0, true, false},   // 200 ms behind
        {3999.5, 10480.0, 4680.0, false, false},  // 200.5 ms ahead
        {4000.5, 10480.0, 4280.0, false, false},  // 200.5 ms behind
        {4000.0, 11000.0, 5200.0, true, true},    // a second on, 200 ms ahead
        {4000.0, 10999.5, 5000.0, true, false},   // just short of a second
    };
    for (const Case& c : cases) {
        InputEngine engine = InputEngine::for_mtc(std::nullopt);
        engine.phase = InputLockPhase::Provisional{};
        engine.anchor_position_ms = c.anchor_position;
        engine.anchor_ref_ms = 10000.0;
        const auto tc = Timecode::from_position_ms(FrameRate::Fps25, c.position);
        ASSERT_EQ(tc.to_position_ms(), c.position);
        const auto event = engine.on_observation(c.ref, tc);
        const auto where = std::to_string(c.position) + " at " + std::to_string(c.ref);
        EXPECT_EQ(event.has_value(), c.locks) << where;
        EXPECT_EQ(engine.phase.is<InputLockPhase::Candidate>(), !c.stays) << where;
    }
}

// Every observation accepted while locked becomes the last locked one; a fresh
// lock starts its drift variance again from zero.
TEST(InputEngine, LockedRecordsFollowTheStream) {
    const Stream s{FrameRate::Fps30, 2};
    InputEngine engine = engine_for(s);
    ASSERT_EQ(first_lock(engine, s, 9, [](int) { return 0.0; }), 8);
    for (std::int64_t k = 9; k < 12; ++k) {
        const double ref = s.ref(k) - 30.0;  // an excursion: the variance grows
        engine.on_observation(ref, s.tc(k));
        EXPECT_EQ(engine.last_locked, (ObservedTimecode{s.tc(k).to_position_ms(), ref, s.tc(k)})) << k;
    }
    EXPECT_GT(engine.drift_variance, 0.0);
    // Out of the window: not recorded.
    const auto kept = engine.last_locked;
    engine.on_observation(s.ref(12) - 500.0, s.tc(12));
    EXPECT_EQ(engine.last_locked, kept);

    // Lost, then back on the same timeline: a fresh lock with no variance.
    ASSERT_TRUE(engine.step(s.ref(12) + 1000.0));
    Stream resumed = s;
    resumed.t0 = s.ref(12) + 2000.0;
    resumed.first_frame = s.first_frame + 12 * 2 + 60;
    ASSERT_EQ(first_lock(engine, resumed, 9, [](int) { return 0.0; }), 8);
    EXPECT_EQ(engine.drift_variance, 0.0);
}

TEST(InputEngine, DeclaredRateNamesTheSharedMtcCode) {
    struct Case {
        std::optional<FrameRate> declared;
        FrameRate observed;
        FrameRate resolved;
    };
    const Case cases[] = {
        {FrameRate::Fps2997Ndf, FrameRate::Fps30, FrameRate::Fps2997Ndf},
        {FrameRate::Fps30, FrameRate::Fps2997Ndf, FrameRate::Fps30},
        {FrameRate::Fps25, FrameRate::Fps30, FrameRate::Fps30},
        {FrameRate::Fps2997Df, FrameRate::Fps30, FrameRate::Fps30},
        {std::nullopt, FrameRate::Fps30, FrameRate::Fps30},
        {FrameRate::Fps2997Ndf, FrameRate::Fps25, FrameRate::Fps25},
    };
    for (const Case& c : cases) {
        // Timecodes labelled at the observed rate, arriving at the resolved rate's pace.
        const Stream pace{c.resolved, 2};
        InputEngine engine = InputEngine::for_mtc(c.declared);
        std::optional<InputEvent> event;
        for (int k = 0; k < 9; ++k) {
            Timecode tc = pace.tc(k);
            tc.rate = c.observed;
            event = engine.on_observation(pace.ref(k), tc);
        }
        ASSERT_TRUE(event);
        const auto* locked = event->get_if<InputEvent::Locked>();
        Timecode expected = pace.tc(8);
        expected.rate = c.resolved;
        EXPECT_EQ(locked->timecode, expected);
        EXPECT_EQ(locked->position_ms, expected.to_position_ms());
        EXPECT_NEAR(*engine.next_deadline_ref_ms() - pace.ref(8),
                    20.0 + 4.0 * brenovalt_mtc::frame_duration_ms(c.resolved), 1e-9);
    }
}

TEST(InputEngine, FullFrameResetRelocksWithoutLoss) {
    const Stream s{FrameRate::Fps25, 2};
    InputEngine engine = engine_for(s);
    ASSERT_EQ(first_lock(engine, s, 9, [](int) { return 0.0; }), 8);
    // What the source uplink does on a valid full-frame message.
    engine.phase = InputLockPhase::Candidate{0};
    EXPECT_TRUE(engine.lock_reported);
    for (int k = 9; k < 16; ++k)
        EXPECT_EQ(engine.on_observation(s.ref(k), s.tc(k)), std::nullopt) << k;
    const auto event = engine.on_observation(s.ref(16), s.tc(16));
    ASSERT_TRUE(event);
    EXPECT_FALSE(event->get_if<InputEvent::Locked>()->correction);
}

}  // namespace
}  // namespace bv_gateway_core
