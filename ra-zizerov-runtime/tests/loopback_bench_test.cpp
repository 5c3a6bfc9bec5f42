// The loopback bench's record, its residual statistics and its track legs,
// driven directly (the track legs run on the test thread over a channel that
// is already closed, so every queued observation must still be taken).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brenovalt_mtc/qf.hpp"
#include "brenovalt_mtc/timecode.hpp"
#include "commands/loopback/bench_log.hpp"
#include "commands/loopback/residual_stats.hpp"
#include "commands/loopback/track_legs.hpp"
#include "common/number_text.hpp"

namespace bv_gateway::commands::loopback_bench {
namespace {

namespace core = bv_gateway_core;
using brenovalt_mtc::FrameRate;
using brenovalt_mtc::Timecode;
using Pairs = std::vector<std::pair<double, double>>;

TEST(BenchLog, GapsAreArrivalsStrictlyMoreThanSixtyMillisecondsAfterThePrevious) {
    struct Case {
        const char* name;
        std::vector<double> arrivals;
        // Pairs of the late arrival's time and its distance from the arrival before: 0, 50, 120
        // gives (120, 70).
        Pairs gaps;
    };
    const Case cases[] = {
        {"first arrival and a 50 ms step make none", {0, 50, 120, 180.5}, {{120, 70}, {180.5, 60.5}}},
        {"exactly 60 ms is not a gap", {1000, 1060, 1120}, {}},
        {"a single arrival", {5}, {}},
        {"the gap is measured from the previous arrival, late or not",
         {0, 100, 300, 301},
         {{100, 100}, {300, 200}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BenchLog log;
        for (const double t : c.arrivals)
            log.push_tail(t, "x");
        // Compared exactly, which works because these times and their differences, such as 180.5 -
        // 120 = 60.5, have exact binary values.
        EXPECT_EQ(log.gaps, c.gaps);
        // The last arrival moves on with every push, whether or not that push made a gap.
        EXPECT_EQ(log.last_arrival, c.arrivals.back());
    }
}

TEST(BenchLog, TailKeepsTheLastFortyEightArrivalsOldestFirst) {
    struct Case {
        int arrivals;
        int first_kept;
    };
    // 48 and 49 lie on either side of the limit: the 49th arrival pushes out the first. Of 1000,
    // the first kept is 1000 - 48 + 1 = 953.
    for (const auto& c : {Case{1, 1}, Case{48, 1}, Case{49, 2}, Case{1000, 953}}) {
        SCOPED_TRACE(c.arrivals);
        BenchLog log;
        for (int i = 1; i <= c.arrivals; ++i)
            log.push_tail(i * 10.0, std::to_string(i));
        ASSERT_EQ(log.tail.size(), static_cast<std::size_t>(std::min(c.arrivals, 48)));
        for (std::size_t k = 0; k < log.tail.size(); ++k) {
            const int expected = c.first_kept + static_cast<int>(k);
            // Time and text both come from the arrival's number, so a pair that was mixed up or
            // out of order shows. After 1000 arrivals the front is (9530, "953").
            EXPECT_EQ(log.tail[k], std::make_pair(expected * 10.0, std::to_string(expected)));
        }
    }
}

TEST(BenchLog, RecordFilesLocksReanchorsAndLossesApart) {
    const Timecode tc{FrameRate::Fps25, 1, 0, 0, 0};
    struct Case {
        const char* name;
        core::InputEvent event;
        Pairs locks, reanchors;
        std::vector<double> losses;
    };
    // The event gives the position before the time, while the record keeps the time first: 3600000
    // at 1500.5 becomes (1500.5, 3600000). The flag after the timecode chooses between locks and
    // re-anchors.
    const Case cases[] = {
        {"new lock", core::InputEvent::Locked{tc, false, 3600000, 1500.5, 0}, {{1500.5, 3600000}}, {}, {}},
        {"re-anchor", core::InputEvent::Locked{tc, true, 3600040, 1540, 2.5}, {}, {{1540, 3600040}}, {}},
        {"loss keeps its time, not the position", core::InputEvent::Lost{9000, true, 123456}, {}, {}, {9000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedBenchLog log("bench log");
        record(log, c.event);
        const auto locked = log.lock();
        EXPECT_EQ(locked->locks, c.locks);
        EXPECT_EQ(locked->reanchors, c.reanchors);
        EXPECT_EQ(locked->losses, c.losses);
        // Recording an event is not an arrival: the count and the tail stay as they were.
        EXPECT_EQ(locked->arrivals, 0u);
        EXPECT_TRUE(locked->tail.empty());
    }
}

TEST(ResidualStats, MeanSpreadP99AndWorstAsTheReportPrintsThem) {
    using common::number_text::fixed;
    using common::number_text::Sign;
    std::vector<double> one_to_151;
    for (int i = 1; i <= 151; ++i)
        one_to_151.push_back(i);
    struct Case {
        const char* name;
        std::vector<double> samples;
        const char* mean;
        const char* rms;
        const char* p99;
        const char* worst;
    };
    // The spread divides by the number of samples, not by one less: 1, -3, 2 have mean 0 and
    // squares summing to 14, and the root of 14 / 3 is 2.16. The p99 is a magnitude and has no
    // sign, while the worst sample keeps its own.
    const Case cases[] = {
        {"no samples", {}, "NaN", "NaN", "NaN", "NaN"},
        {"one sample", {-4.25}, "-4.25", "0.00", "4.25", "-4.25"},
        {"1, -3, 2: index round(2 x 0.99) = 2", {1, -3, 2}, "+0.00", "2.16", "3.00", "-3.00"},
        {"equal magnitudes: the later wins", {2, -2}, "+0.00", "2.00", "2.00", "-2.00"},
        {"equal magnitudes the other way", {-2, 2}, "+0.00", "2.00", "2.00", "+2.00"},
        // (151 - 1) x 0.99 = 148.5 rounds away from zero to 149: the 150th magnitude.
        {"half index rounds away from zero", one_to_151, "+76.00", "43.59", "150.00", "+151.00"},
        {"magnitudes sort, not signed values", {-10, 1, 2, 3}, "-1.00", "5.24", "10.00", "-10.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stats = residual_stats(c.samples);
        EXPECT_EQ(stats.samples, c.samples.size());
        // Compared as printed text, which pins the rounding and the plus sign and lets the empty
        // case be checked, since NaN does not equal itself as a number.
        EXPECT_EQ(fixed(stats.mean, 2, Sign::Always), c.mean);
        EXPECT_EQ(fixed(stats.spread_rms, 2), c.rms);
        EXPECT_EQ(fixed(stats.p99, 2), c.p99);
        EXPECT_EQ(fixed(stats.worst, 2, Sign::Always), c.worst);
    }
}

// Quarter frames of a 25 fps stream from `start`, one every 10 ms from `t0`,
// `timecodes` whole timecodes long (each spans two frames).
std::vector<bv_gateway_runtime::midi::MidiIn> quarter_frames(Timecode start, int timecodes, double t0) {
    std::vector<bv_gateway_runtime::midi::MidiIn> out;
    const auto first = start.frame_count();
    double t = t0;
    for (int i = 0; i < timecodes; ++i) {
        // Each timecode is two frames after the one before, because its eight pieces at 10 ms take
        // 80 ms, which is two frames of 40 ms at 25 fps.
        const auto tc =
            Timecode::from_frame_number(FrameRate::Fps25, first + 2 * static_cast<std::uint64_t>(i));
        for (std::uint8_t piece = 0; piece < 8; ++piece) {
            out.push_back({{0xF1, brenovalt_mtc::encode_piece(tc, piece)}, t});
            t += 10.0;
        }
    }
    return out;
}

const std::vector<std::uint8_t> kFullFrame = {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0x00, 0x00, 0x00, 0xF7};

// Copies of the record and the engine, taken after the leg has returned, so tests read them
// without a lock.
struct MtcRun {
    BenchLog log;
    core::InputEngine engine;
};

MtcRun run_mtc(const std::vector<bv_gateway_runtime::midi::MidiIn>& messages) {
    // Nothing is read until the whole stream is queued, so the channel must hold all of it; the
    // longest here is 241 messages. The sender is then moved into a scope that ends at once, which
    // closes the channel and lets the leg return on this thread once the queue is empty.
    auto [sender, receiver] = bv_gateway_runtime::midi::MidiInChannel::make(4096);
    for (const auto& message : messages)
        EXPECT_TRUE(sender.try_send(message));
    { auto closing = std::move(sender); }
    SharedBenchLog log("bench log");
    const auto engine = std::make_shared<common::LabelledMutex<core::InputEngine>>(
        "input engine", core::InputEngine::for_mtc(FrameRate::Fps25));
    mtc_track_leg(std::move(receiver), engine, log);
    return {*log.lock(), *engine->lock()};
}

TEST(MtcTrackLeg, CountsBytesLabelsTheTailAndLocksOnAStream) {
    const Timecode cue{FrameRate::Fps25, 1, 0, 0, 0};
    {
        SCOPED_TRACE("one quarter frame");
        const auto run = run_mtc({{{0xF1, 0x25}, 10.0}});
        // Arrivals count bytes, while the tail gets one entry for the whole message. A single
        // piece is not a timecode, so there is no lock.
        EXPECT_EQ(run.log.arrivals, 2u);
        ASSERT_EQ(run.log.tail.size(), 1u);
        EXPECT_EQ(run.log.tail.front(), std::make_pair(10.0, std::string("[F1 25]")));
        EXPECT_TRUE(run.log.locks.empty());
    }
    {
        SCOPED_TRACE("a steady stream, all queued before the input closed");
        const auto messages = quarter_frames(cue, 30, 1000.0);
        const auto run = run_mtc(messages);
        // 30 timecodes of 8 pieces make 240 messages, hence 480 bytes.
        EXPECT_EQ(run.log.arrivals, 2u * messages.size());
        ASSERT_EQ(run.log.locks.size(), 1u);
        EXPECT_TRUE(run.log.reanchors.empty());
        EXPECT_TRUE(run.log.gaps.empty());
        EXPECT_TRUE(run.engine.phase.is<core::InputLockPhase::Locked>());
        // The lock's position runs with its reference time: 01:00:00:00 stood at 1000 ms.
        const auto [t, position] = run.log.locks.front();
        // Takes the time since 1000 ms off the position, so the check holds wherever in the stream
        // the lock came: one at 1200 ms must have position 3600200.
        EXPECT_NEAR(position - (t - 1000.0), 3600000.0, 1e-6);
        EXPECT_EQ(run.log.tail.back().second, "[F1 " + fmt::format("{:02X}", messages.back().bytes[1]) + "]");
    }
    {
        SCOPED_TRACE("100 quarter frames and one full frame");
        // 13 timecodes give 104 messages, cut to 100. These are 200 bytes, and the full frame's 10
        // make 210; at 2000 ms it comes one 10 ms step after the last piece.
        auto messages = quarter_frames(cue, 13, 1000.0);
        messages.resize(100);
        messages.push_back({kFullFrame, 2000.0});
        const auto run = run_mtc(messages);
        EXPECT_EQ(run.log.arrivals, 210u);
        EXPECT_EQ(run.log.tail.back().second, "[F0 7F 7F 01 01 21 00 00 00 F7]");
    }
}

TEST(MtcTrackLeg, FullFrameRestartsAssemblyAndSendsALockedEngineBackToCounting) {
    const Timecode cue{FrameRate::Fps25, 1, 0, 0, 0};
    auto messages = quarter_frames(cue, 30, 1000.0);
    const double after = messages.back().ref_ms + 10.0;
    messages.push_back({kFullFrame, after});
    const auto run = run_mtc(messages);
    // The lock made by the stream stays on record; the full frame adds none of its own.
    EXPECT_EQ(run.log.locks.size(), 1u);
    EXPECT_EQ(run.engine.phase, core::InputLockPhase(core::InputLockPhase::Candidate{0}));

    // Pieces 0-3, a full frame, then pieces 4-7 of the same timecode: the
    // restarted assembler never completes it.
    const auto pieces = quarter_frames(cue, 1, 1000.0);
    // The full frame's 1035 ms falls between piece 3 at 1030 and piece 4 at 1040, so the times
    // still rise.
    std::vector<bv_gateway_runtime::midi::MidiIn> interrupted(pieces.begin(), pieces.begin() + 4);
    interrupted.push_back({kFullFrame, 1035.0});
    interrupted.insert(interrupted.end(), pieces.begin() + 4, pieces.end());
    // The second run is the control: the same eight pieces without the interruption do give an
    // observation, so its absence comes from the full frame.
    EXPECT_FALSE(run_mtc(interrupted).engine.last_observation.has_value());
    EXPECT_TRUE(run_mtc(pieces).engine.last_observation.has_value());
    // A full frame on an idle engine changes nothing but the assembler.
    const auto idle = run_mtc({{kFullFrame, 5.0}});
    EXPECT_TRUE(idle.engine.phase.is<core::InputLockPhase::Idle>());
}

TEST(LtcTrackLeg, CountsFramesRecordsGapsAndLocks) {
    auto [sender, receiver] = bv_gateway_runtime::audio::LtcObsChannel::make(4096);
    double t = 500.0;
    for (int i = 0; i < 60; ++i) {
        // Just the arrival times jump, from 2060 to 2200 ms; the timecodes go on without a missing
        // frame. The one gap is therefore 40 + 100 = 140 ms.
        if (i == 40) t += 100.0;  // a dropout of 2.5 frames
        // 90000 is 3600 s x 25 frames, so the stream starts at 01:00:00:00.
        const auto tc = Timecode::from_frame_number(FrameRate::Fps25, 90000 + static_cast<std::uint64_t>(i));
        ASSERT_TRUE(sender.try_send({t, tc}));
        t += 40.0;
    }
    { auto closing = std::move(sender); }
    SharedBenchLog log("bench log");
    const auto engine = std::make_shared<common::LabelledMutex<core::InputEngine>>(
        "input engine", core::InputEngine::for_ltc(FrameRate::Fps25));
    ltc_track_leg(std::move(receiver), engine, log);

    const auto bench = *log.lock();
    // One for each frame here, unlike the MTC leg, which counts bytes.
    EXPECT_EQ(bench.arrivals, 60u);
    // The ordinary step of 40 ms is under the 60 ms limit, so the dropout alone makes a gap.
    ASSERT_EQ(bench.gaps.size(), 1u);
    EXPECT_DOUBLE_EQ(bench.gaps.front().second, 140.0);
    EXPECT_EQ(bench.tail.size(), 48u);
    // The last frame is 59 after the start: 2 x 25 + 9, so two seconds and nine frames.
    EXPECT_EQ(bench.tail.back().second, "01:00:02:09");
    // A lower bound, which leaves open whether the dropout brings a second lock.
    EXPECT_GE(bench.locks.size(), 1u);
}

}  // namespace
}  // namespace bv_gateway::commands::loopback_bench
