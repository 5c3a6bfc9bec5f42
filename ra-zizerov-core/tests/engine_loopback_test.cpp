// The product's own road, in process: what the output engine emits, received
// with a little jitter, locks the input engine at the commanded position.

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "brenovalt_mtc/input.hpp"
#include "brenovalt_mtc/sysex.hpp"
#include "bv_gateway_core/input.hpp"
#include "engine_fixtures.hpp"

namespace bv_gateway_core {
namespace {

using namespace engine_fixtures;  // NOLINT(google-build-using-namespace)

// With these two values and rate 1, reference time 1000 stands for position 3600000, and reference
// time 1500 for 3600500.
constexpr std::int64_t kAnchorRef = 1000;
constexpr std::int64_t kAnchorPosition = 3600000;  // one hour

// Deterministic arrival jitter in [0, 2) ms.
class Jitter {
public:
    // Steps a 64-bit linear congruential generator, whose unsigned overflow wraps by definition.
    // The top 53 bits fit a double exactly, so dividing by 2^53 gives a value in [0, 1), which is
    // then doubled. The seed is fixed, so each new Jitter repeats the same sequence and a failing
    // case can be rerun.
    double next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state_ >> 11) / static_cast<double>(1ULL << 53) * 2.0;
    }

private:
    std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

double commanded_position(double ref_ms) {
    return static_cast<double>(kAnchorPosition) + (ref_ms - static_cast<double>(kAnchorRef));
}

struct Lock {
    int timecode_number;  // 1-based count of the timecodes the input engine saw
    InputEvent::Locked event;
};

TEST(Loopback, MtcQuarterFramesLockTheInputEngine) {
    struct Case {
        FrameRate rate;
        // The 29.97 non-drop and 30 fps rates share one MTC rate code, so the wire alone cannot
        // tell them apart and the session has to name the rate. The 25 fps case leaves it out and
        // must still lock at 25.
        std::optional<FrameRate> declared;  // what the consume session declares
    };
    const Case cases[] = {
        {FrameRate::Fps24, FrameRate::Fps24},         {FrameRate::Fps25, std::nullopt},
        {FrameRate::Fps2997Df, FrameRate::Fps2997Df}, {FrameRate::Fps2997Ndf, FrameRate::Fps2997Ndf},
        {FrameRate::Fps30, FrameRate::Fps30},
    };
    for (const Case& c : cases) {
        OutputEngine output;
        auto start = start_at(1, kAnchorRef, kAnchorPosition);
        // The roll starts at reference time 500, which is position 3599500, half a second ahead of
        // the anchor.
        start.preroll_ms = 500;
        const std::vector<OutputLeg> legs = {mtc_leg("A", c.rate)};
        ASSERT_EQ(output.apply_start(start, legs, good_clock(), 0.0), Applied::Accepted);

        InputEngine input = InputEngine::for_mtc(c.declared);
        brenovalt_mtc::InputAssembler assembler;
        Jitter jitter;
        int timecodes = 0;
        std::optional<Lock> lock;
        for (double now = 0.0; now < 3000.0 && !lock; now += 5.0) {
            for (const MidiEvent& e : output.pop_due(now)) {
                if (e.full_frame) {
                    // What the source uplink does with a full frame.
                    ASSERT_TRUE(brenovalt_mtc::sysex::decode_full_frame(e.data));
                    // Pieces collected before a full frame belong to the old position, so they are
                    // thrown away. An input engine that had already left Idle goes back to an
                    // empty candidate and has to gather its evidence again.
                    assembler.reset();
                    if (!input.phase.is<InputLockPhase::Idle>()) input.phase = InputLockPhase::Candidate{0};
                    continue;
                }
                // The arrival time is built from the event's due time and not from now, so the 5
                // ms polling step adds no error of its own.
                const auto observed = assembler.push(e.data[0], e.due_ref_ms + jitter.next());
                if (!observed) continue;
                ++timecodes;
                if (auto event = input.on_lock(*observed)) {
                    lock = Lock{timecodes, *event->get_if<InputEvent::Locked>()};
                    break;
                }
            }
        }
        ASSERT_TRUE(lock) << c.rate;
        EXPECT_EQ(lock->timecode_number, 9) << c.rate;
        EXPECT_FALSE(lock->event.correction);
        // An arrival 1.5 ms late carries a position that was right 1.5 ms earlier, so the error is
        // -1.5. Jitter in [0, 2) therefore bounds the error to (-2, 0].
        EXPECT_EQ(lock->event.timecode.rate, c.declared.value_or(c.rate));
        // Stamped with piece 0's arrival: early by at most the jitter.
        const double error = lock->event.position_ms - commanded_position(lock->event.ref_ms);
        EXPECT_LE(error, 0.0) << c.rate;
        EXPECT_GT(error, -2.0) << c.rate;
        EXPECT_EQ(output.last_emitted_frames()->second, c.rate);
    }
}

TEST(Loopback, LtcLegPositionsLockTheInputEngine) {
    for (FrameRate rate : {FrameRate::Fps24, FrameRate::Fps25, FrameRate::Fps2997Df, FrameRate::Fps2997Ndf,
                           FrameRate::Fps30}) {
        OutputEngine output;
        const std::vector<OutputLeg> legs = {ltc_leg("Speakers", rate)};
        // No pop_due follows: the first position query at or after the start's reference time
        // begins the roll by itself.
        ASSERT_EQ(output.apply_start(start_at(1, kAnchorRef, kAnchorPosition), legs, good_clock(), 0.0),
                  Applied::Accepted);

        // The render callback asks at each frame start (plus jitter), writes the
        // frame of that position, and reports it; the receiver stamps the frame start.
        InputEngine input = InputEngine::for_ltc(rate);
        Jitter jitter;
        const double frame_ms = brenovalt_mtc::frame_duration_ms(rate);
        // The first frame that does not start before the anchor. At 25 fps that is 3600000 / 40 =
        // 90000; at 29.97 the quotient is about 107892.1, so it is frame 107893.
        auto frame = static_cast<std::int64_t>(std::ceil(static_cast<double>(kAnchorPosition) / frame_ms));
        std::optional<Lock> lock;
        for (int n = 1; n <= 40 && !lock; ++n, ++frame) {
            // The anchor turns the frame's start position back into a reference time. Jitter stays
            // below 2 ms while the shortest frame lasts about 33.3 ms, so the query still lands
            // inside the same frame, which the frame_count check below relies on.
            const double at =
                Internals::anchor(output).ref_at(frame_ms * static_cast<double>(frame)) + jitter.next();
            const auto position = output.position_now_for(OutputKind::Ltc, "Speakers", at);
            ASSERT_TRUE(position);
            const Timecode tc = Timecode::from_position_ms(position->rate, position->position_ms);
            ASSERT_EQ(tc.frame_count(), static_cast<std::uint64_t>(frame));
            output.note_emitted_for(OutputKind::Ltc, "Speakers", tc, position->position_ms);
            EXPECT_EQ(output.last_emitted()->second, tc.to_string());
            // The observation pairs the late time with the label of the frame's start, which gives
            // the same one-sided error as in the MTC test.
            if (auto event = input.on_observation(at, tc))
                lock = Lock{n, *event->get_if<InputEvent::Locked>()};
        }
        ASSERT_TRUE(lock) << rate;
        EXPECT_EQ(lock->timecode_number, 9) << rate;
        const double error = lock->event.position_ms - commanded_position(lock->event.ref_ms);
        EXPECT_LE(error, 0.0) << rate;
        EXPECT_GT(error, -2.0) << rate;
    }
}

}  // namespace
}  // namespace bv_gateway_core
