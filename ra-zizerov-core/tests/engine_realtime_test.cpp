// The LTC render callback's calls (position_now_for, note_emitted_for) run on
// the real-time audio thread under the engine lock: they must not allocate in
// the steady state.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_counter.hpp"
#include "engine_fixtures.hpp"

using rz_testing::allocations_during;

namespace bv_gateway_core {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

TEST(RealTime, CounterSeesAllocations) {
    std::string* s = nullptr;
    EXPECT_EQ(allocations_during([&] { s = new std::string(100, 'x'); }), 2u);
    delete s;
}

TEST(RealTime, LtcCallsDoNotAllocateInTheSteadyState) {
    // Long device names (beyond any small-string buffer), a loop and a slew in
    // progress: the steady state of a configured LTC session.
    const std::string first = "Built-in Output (MacBook Pro Speakers) channel 1";
    const std::string second = "USB Audio CODEC Interface, output channels 3 and 4";
    const std::vector<OutputLeg> legs = {
        ltc_leg(first, FrameRate::Fps25), ltc_leg(second, FrameRate::Fps2997Df),
        mtc_leg("MIDI destination with a rather long name", FrameRate::Fps30)};
    struct Case {
        const char* name;
        OutputTimelineStart start;
        bool slewing;
    };
    const Case cases[] = {
        {"plain", start_at(1, 1000, 3600000), false},
        {"looping, slewing", with_loop(start_at(1, 1000, 3600000), std::nullopt, 3600000, 20000), true},
    };
    for (const Case& c : cases) {
        OutputEngine engine;
        engine.apply_start(c.start, legs, good_clock(), 1000.0);
        engine.pop_due(1000.0);  // starts rolling
        engine.queue.reserve(64);
        if (c.slewing) engine.slew_target = TimelineAnchor{1000.0, 3600000.0 + 20.0, 1.0};

        double now = 1000.0;
        const std::size_t allocations = allocations_during([&] {
            for (int i = 0; i < 1000; ++i) {
                now += 40.0;
                const auto a = engine.position_now_for(OutputKind::Ltc, first, now);
                const auto b = engine.position_now_for(OutputKind::Ltc, second, now);
                const auto any = engine.position_now(OutputKind::Ltc, now);
                if (!a || !b || !any) std::abort();
                engine.note_emitted_for(OutputKind::Ltc, first,
                                        Timecode::from_position_ms(a->rate, a->position_ms), a->position_ms);
                engine.note_emitted_for(OutputKind::Ltc, second,
                                        Timecode::from_position_ms(b->rate, b->position_ms), b->position_ms);
                engine.note_emitted(OutputKind::Ltc, Timecode::from_position_ms(a->rate, a->position_ms),
                                    a->position_ms);
            }
        });
        EXPECT_EQ(allocations, 0u) << c.name;
        EXPECT_TRUE(engine.state.is<RollState::Rolling>()) << c.name;
        EXPECT_TRUE(engine.last_emission) << c.name;
        if (c.slewing) {
            EXPECT_FALSE(engine.slew_target) << "converged";
        }
    }
}

}  // namespace
}  // namespace bv_gateway_core
