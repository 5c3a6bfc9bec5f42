// Calls made under an engine lock that a real-time thread waits on must not
// allocate in the steady state: the LTC render callback's (position_now_for,
// note_emitted_for), the MIDI emitter's (pop_due into its reused vector, then
// next_due_ref_ms) and the input engine's (observations and loss checks).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_counter.hpp"
#include "bv_gateway_core/engine/frame_timecode.hpp"
#include "bv_gateway_core/input.hpp"
#include "engine_fixtures.hpp"

using rz_testing::allocations_during;

namespace bv_gateway_core {
namespace {

using namespace engine_fixtures;  // NOLINT(google-build-using-namespace)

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
        Internals::queue(engine).reserve(64);
        if (c.slewing) Internals::slew_target(engine) = TimelineAnchor{1000.0, 3600000.0 + 20.0, 1.0};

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
        EXPECT_TRUE(engine.state().is<RollState::Rolling>()) << c.name;
        EXPECT_TRUE(engine.last_emission()) << c.name;
        if (c.slewing) {
            EXPECT_FALSE(Internals::slew_target(engine)) << "converged";
        }
    }
}

TEST(RealTime, EmitterPassesDoNotAllocateInTheSteadyState) {
    // Output ids longer than any small-string buffer: a copy per event would
    // allocate.
    std::vector<OutputLeg> eight;
    const FrameRate rates[] = {FrameRate::Fps25, FrameRate::Fps30, FrameRate::Fps24, FrameRate::Fps2997Df};
    for (int i = 0; i < 8; ++i) {
        eight.push_back(
            mtc_leg("IAC Driver Bus " + std::to_string(i + 1) + " (a long destination name)", rates[i % 4]));
    }
    eight.push_back(ltc_leg("Built-in Output (MacBook Pro Speakers)", FrameRate::Fps25));
    struct Case {
        const char* name;
        std::vector<OutputLeg> legs;
        OutputTimelineStart start;
        bool slewing;
        double step_ms;  // between emitter passes
    };
    const Case cases[] = {
        {"one leg", {mtc_leg("IAC Driver Bus 1", FrameRate::Fps25)}, start_at(1, 1000, 3600000), false, 10.0},
        {"eight legs", eight, start_at(1, 1000, 3600000), false, 3.0},
        {"eight legs, looping, slewing", eight,
         with_loop(start_at(1, 1000, 3600000), std::nullopt, 3600000, 700), true, 10.0},
        {"eight legs after stalls", eight, start_at(1, 1000, 3600000), false, 200.0},
    };
    for (const Case& c : cases) {
        OutputEngine engine;
        ASSERT_EQ(engine.apply_start(c.start, c.legs, good_clock(), 1000.0), Applied::Accepted) << c.name;
        if (c.slewing) Internals::slew_target(engine) = TimelineAnchor{1000.0, 3600000.0 - 2.0, 1.0};

        std::vector<MidiEvent> events;
        double now = 1000.0;
        std::size_t emitted = 0;
        const auto pass = [&] {
            now += c.step_ms;
            engine.pop_due(now, events);
            emitted += events.size();
            if (!engine.next_due_ref_ms()) std::abort();
        };
        for (int i = 0; i < 100; ++i)
            pass();  // rolling begins; the vector grows to its steady size
        // A queued piece of an earlier cut goes out among the rolls' events.
        Internals::queue(engine).push_back(
            MidiEvent{c.legs[0].output_id, now + 100.0 * c.step_ms, false, {0x70}});
        emitted = 0;
        const std::size_t allocations = allocations_during([&] {
            for (int i = 0; i < 250; ++i)
                pass();
        });
        EXPECT_EQ(allocations, 0u) << c.name;
        EXPECT_GT(emitted, 250u) << c.name;
        EXPECT_TRUE(engine.state().is<RollState::Rolling>()) << c.name;
        EXPECT_TRUE(Internals::queue(engine).empty()) << c.name;
        if (c.slewing) {
            EXPECT_FALSE(Internals::slew_target(engine)) << "converged";
        }
    }
}

TEST(RealTime, InputObservationsDoNotAllocate) {
    const FrameRate rate = FrameRate::Fps30;
    const double frame_ms = brenovalt_mtc::frame_duration_ms(rate);
    InputEngine engine = InputEngine::for_mtc(FrameRate::Fps2997Ndf);
    std::size_t events = 0;
    const std::size_t allocations = allocations_during([&] {
        // Lock, drift (two excursions re-anchor), lose, re-acquire elsewhere
        // through a provisional phase: every phase and both events.
        for (int pass = 0; pass < 2; ++pass) {
            const double t0 = 100000.0 * (pass + 1);
            const std::int64_t first = 108000 + 50000 * pass;
            double ref = t0;
            for (std::int64_t k = 0; k < 60; ++k) {
                ref = t0 + static_cast<double>(2 * k) * frame_ms + (k >= 20 && k < 22 ? -30.0 : 0.0);
                if (engine.on_observation(ref, engine::timecode_of_frame(rate, first + 2 * k))) ++events;
                if (engine.step(ref)) ++events;
                if (!engine.next_deadline_ref_ms()) std::abort();
            }
            if (engine.step(ref + 1000.0)) ++events;
        }
    });
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(events, 6u);  // per pass: the lock, one correction, the loss
}

}  // namespace
}  // namespace bv_gateway_core
