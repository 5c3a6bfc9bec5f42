#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "brenovalt_mtc/qf.hpp"
#include "bv_gateway_runtime/consume/observation.hpp"
#include "consume_test_support.hpp"

namespace {

using brenovalt_mtc::FrameRate;
using brenovalt_mtc::InputAssembler;
using brenovalt_mtc::Timecode;
using bv_gateway_core::InputLockPhase;
using bv_gateway_runtime::consume::ingest;
using bv_gateway_runtime::consume::LtcObs;
using bv_gateway_runtime::consume::LtcObsChannel;
using bv_gateway_runtime::consume::MidiIn;
using bv_gateway_runtime::consume::MidiInChannel;
using bv_gateway_runtime::consume::ObsSource;

const Timecode kTen{FrameRate::Fps25, 1, 2, 3, 10};

std::vector<std::uint8_t> full_frame(std::uint8_t minutes) {
    // Rate code 1 (25 fps) in bits 5-6 of the hours byte.
    return {0xF0, 0x7F, 0x7F, 0x01, 0x01, static_cast<std::uint8_t>((1 << 5) | 1), minutes, 3, 10, 0xF7};
}

class Intake : public ::testing::Test {
protected:
    bv_gateway_runtime::SharedInputEngine engine = consume_test::mtc_engine();
    InputAssembler assembler;

    void feed_pieces(const Timecode& tc, std::uint8_t from, std::uint8_t to, double first_ms) {
        for (std::uint8_t piece = from; piece <= to; ++piece) {
            EXPECT_FALSE(ingest(
                engine, assembler,
                MidiIn{{0xF1, brenovalt_mtc::encode_piece(tc, piece)}, first_ms + 10.0 * (piece - from)}));
        }
    }
    void set_phase(InputLockPhase phase) { engine->lock()->phase = phase; }
    InputLockPhase phase() { return engine->lock()->phase; }
    std::optional<double> last_observed_ref() {
        auto held = engine->lock();
        if (!held->last_observation) return std::nullopt;
        return held->last_observation->ref_ms;
    }
};

TEST_F(Intake, EightQuarterFramesMakeOneObservationStampedWithPieceZero) {
    feed_pieces(kTen, 0, 6, 1000.0);
    EXPECT_EQ(last_observed_ref(), std::nullopt) << "nothing before piece 7";
    feed_pieces(kTen, 7, 7, 1070.0);
    EXPECT_EQ(last_observed_ref(), 1000.0);
    EXPECT_EQ(engine->lock()->last_observation->timecode, kTen);
}

TEST_F(Intake, APieceOutOfOrderDropsTheAssemblyUntilPieceZero) {
    feed_pieces(kTen, 0, 2, 1000.0);
    feed_pieces(kTen, 5, 7, 1030.0);  // piece 5 where 3 was expected
    EXPECT_EQ(last_observed_ref(), std::nullopt);
    feed_pieces(kTen, 0, 7, 2000.0);
    EXPECT_EQ(last_observed_ref(), 2000.0);
}

TEST_F(Intake, FullFrameRestartsAssemblyAndSendsALockBackToCounting) {
    set_phase(InputLockPhase::Locked{3});
    feed_pieces(kTen, 0, 3, 1000.0);
    EXPECT_FALSE(ingest(engine, assembler, MidiIn{full_frame(2), 1040.0}));
    EXPECT_EQ(phase(), InputLockPhase(InputLockPhase::Candidate{0}));
    EXPECT_EQ(assembler.next_piece(), 0);

    // While idle, only the assembly is dropped.
    set_phase(InputLockPhase::Idle{});
    feed_pieces(kTen, 0, 3, 2000.0);
    EXPECT_FALSE(ingest(engine, assembler, MidiIn{full_frame(2), 2040.0}));
    EXPECT_EQ(phase(), InputLockPhase(InputLockPhase::Idle{}));
    EXPECT_EQ(assembler.next_piece(), 0);
}

TEST_F(Intake, OtherMessagesChangeNothing) {
    auto without_end = full_frame(2);
    without_end.pop_back();
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> messages{
        {"full frame of 9 bytes", without_end},
        {"full frame with minutes 60", full_frame(60)},
        {"quarter frame of 3 bytes", {0xF1, 0x40, 0x00}},
        {"lone F1", {0xF1}},
        {"note on", {0x90, 0x40, 0x7F}},
        {"empty", {}},
    };
    for (const auto& [name, bytes] : messages) {
        set_phase(InputLockPhase::Locked{});
        InputAssembler fresh;
        EXPECT_FALSE(fresh.push(brenovalt_mtc::encode_piece(kTen, 0), 0.0));
        EXPECT_FALSE(ingest(engine, fresh, MidiIn{bytes, 5.0})) << name;
        EXPECT_EQ(phase(), InputLockPhase(InputLockPhase::Locked{})) << name;
        EXPECT_EQ(fresh.next_piece(), 1) << name;
    }
}

TEST(ObsSourceTest, MidiSourceKeepsWhatItLooksAtAndClosesAfterTheLast) {
    auto [sender, receiver] = MidiInChannel::make(16);
    auto engine = consume_test::mtc_engine();
    auto source = ObsSource::midi(std::move(receiver));
    EXPECT_FALSE(source.ready());
    for (std::uint8_t piece = 0; piece < 8; ++piece)
        ASSERT_TRUE(sender.try_send(MidiIn{{0xF1, brenovalt_mtc::encode_piece(kTen, piece)}, 100.0 + piece}));
    {
        auto gone = std::move(sender);  // the input closes with everything queued
    }
    for (int look = 0; look < 3; ++look)
        EXPECT_TRUE(source.ready());
    for (int taken = 0; taken < 8; ++taken) {
        auto step = source.take(engine);
        EXPECT_FALSE(step.closed) << taken;
    }
    EXPECT_EQ(engine->lock()->last_observation->ref_ms, 100.0) << "all eight pieces were taken in, none lost";
    EXPECT_TRUE(source.ready());
    EXPECT_TRUE(source.take(engine).closed);
}

// A MIDI source fed the way an input hands over: quarter frames of a 25 fps
// stream, one every 10 ms from 1000 ms, and what the input vouches for.
class Judge : public ::testing::Test {
protected:
    static constexpr double kStart = 1000.0;
    static constexpr double kPiece = 10.0;  // a quarter of a 40 ms frame
    // The engine's loss window at 25 fps: a timecode every two frames, two
    // frames more and 20 ms.
    static constexpr double kWindow = 180.0;

    Judge() { restart(); }

    // A fresh input, source and engine.
    void restart() {
        engine = consume_test::mtc_engine();
        auto [tx, rx] = MidiInChannel::make(4096);
        sender.emplace(std::move(tx));
        source.emplace(ObsSource::midi(std::move(rx)));
    }

    // Sends pieces `from` to `to` of the stream (counting from its start),
    // skipping those listed as lost, and takes them in.
    void pieces(int from, int to, std::vector<int> lost = {}) {
        for (int i = from; i <= to; ++i) {
            if (std::find(lost.begin(), lost.end(), i) != lost.end()) continue;
            ASSERT_TRUE(sender->try_send(MidiIn{{0xF1, piece_byte(i)}, at(i)}));
        }
        take_all();
    }
    void take_all() {
        while (source->ready())
            ASSERT_FALSE(source->take(engine).closed);
    }
    static double at(int i) { return kStart + kPiece * i; }
    static std::uint8_t piece_byte(int i) {
        brenovalt_mtc::QfEncoder encoder{kTen, 0};
        std::uint8_t byte = 0;
        for (int k = 0; k <= i; ++k)
            byte = encoder.next();
        return byte;
    }
    bv_gateway_runtime::consume::SilenceJudgement judge(double now) {
        const auto hearing = source->hearing();
        return source->judge(hearing, now, *engine->lock());
    }
    double last_observed() { return engine->lock()->last_observation->ref_ms; }
    // Whether the engine's loss check declares the source silent at `now`.
    bool judged_silent(double now) {
        const double judged = judge(now).judged_ref_ms;
        return judged >= last_observed() + kWindow;
    }

    bv_gateway_runtime::SharedInputEngine engine = consume_test::mtc_engine();
    std::optional<MidiInChannel::Sender> sender;
    std::optional<ObsSource> source;
};

TEST_F(Judge, AnInputThatNeverVouchesIsHeardUpToNow) {
    pieces(0, 15);
    EXPECT_EQ(last_observed(), at(8));
    EXPECT_EQ(judge(at(8) + 500.0).judged_ref_ms, at(8) + 500.0);
}

// However long the input lags behind now, silence is judged only up to where
// it vouched: an input held up for a second is not a silent source.
TEST_F(Judge, SilenceIsJudgedOnlyAsFarAsTheInputVouched) {
    pieces(0, 15);
    for (const double lag : {300.0, 1000.0, 5000.0}) {
        sender->heard_through(at(15), at(15));
        const double now = at(15) + lag;
        const auto judgement = judge(now);
        EXPECT_EQ(judgement.heard_to_ms, at(15)) << lag;
        EXPECT_FALSE(judged_silent(now)) << lag;
    }
    // Once it vouches that the source sent nothing since, it was silent.
    sender->heard_through(at(8) + kWindow, at(8) + kWindow);
    EXPECT_TRUE(judged_silent(at(15) + 5000.0));
}

// Once no one vouches for the source (its port gone, or one that cannot
// tell), what was vouched for before holds nothing back: silence runs to now.
TEST_F(Judge, AnInputNoLongerVouchingIsJudgedUpToNow) {
    pieces(0, 15);
    sender->heard_through(at(15), at(15));
    EXPECT_EQ(judge(at(15) + 1000.0).heard_to_ms, at(15));
    sender->unvouched();
    EXPECT_EQ(judge(at(15) + 1000.0).heard_to_ms, at(15) + 1000.0);
    EXPECT_TRUE(judged_silent(at(15) + 1000.0));
    // A port that vouches again is relied on afresh, from where it begins.
    sender->heard_through(at(15) + 900.0, at(15) + 900.0);
    EXPECT_EQ(judge(at(15) + 1000.0).heard_to_ms, at(15) + 900.0);
}

// What waits in the channel was not taken in: nothing past its stamp is judged.
TEST_F(Judge, NothingIsJudgedPastAValueStillWaiting) {
    pieces(0, 15);
    ASSERT_TRUE(sender->try_send(MidiIn{{0xF1, piece_byte(16)}, at(16)}));
    sender->heard_through(at(40), at(40));
    EXPECT_EQ(judge(at(40)).heard_to_ms, at(16));
}

// Spans the input did not look at are no evidence of silence: only the time
// it looked counts from the last sign of the source.
TEST_F(Judge, TimeTheInputDidNotLookAtIsNotCountedAsSilence) {
    pieces(0, 15);
    sender->unheard(at(16), at(16) + 150.0);
    sender->heard_through(at(8) + kWindow + 100.0, at(8) + kWindow + 100.0);
    const auto judgement = judge(at(8) + 1000.0);
    EXPECT_EQ(judgement.unheard_ms, 150.0);
    EXPECT_FALSE(judged_silent(at(8) + 1000.0)) << "130 ms looked at since the last timecode";
    sender->heard_through(at(8) + kWindow + 150.0, at(8) + kWindow + 150.0);
    EXPECT_TRUE(judged_silent(at(8) + 1000.0));
}

// Pieces lost on the way break the timecodes they belong to, but each piece
// that follows the one before shows the source running: one timecode lost
// that way is no silence. Pieces that never make a whole timecode are no
// running source: it is lost once none has come whole for a loss window.
TEST_F(Judge, PiecesLostOnTheWayAreNoSilenceForALossWindow) {
    pieces(0, 7);
    // A piece of the next timecode is lost; the one after comes whole.
    for (int i = 8; i <= 23; ++i) {
        pieces(i, i, {11});
        sender->heard_through(at(i) + 1.0, at(i) + 1.0);
        ASSERT_FALSE(judged_silent(at(i) + 1.0)) << "after piece " << i;
    }
    EXPECT_EQ(last_observed(), at(16));
    // One piece of every timecode from here on is lost: none comes whole.
    std::vector<int> lost;
    for (int i = 24 + 3; i < 200; i += 8)
        lost.push_back(i);
    std::optional<double> judged_at;
    for (int i = 24; i < 200 && !judged_at; ++i) {
        pieces(i, i, lost);
        sender->heard_through(at(i) + 1.0, at(i) + 1.0);
        if (judged_silent(at(i) + 1.0)) judged_at = at(i) + 1.0;
    }
    EXPECT_EQ(last_observed(), at(16)) << "no timecode came whole";
    ASSERT_TRUE(judged_at) << "pieces that never make a timecode kept the source alive";
    EXPECT_LE(*judged_at, at(16) + 2.0 * kWindow + 1.0);
}

// An input that keeps noting short spans it did not look at (a JACK cycle
// that wakes late every few cycles) still lets a real silence be judged in
// time: spans it noted long ago are not taken as time it did not look.
TEST_F(Judge, ASilenceIsJudgedInTimeWhileTheInputNotesShortSpans) {
    constexpr double kPeriod = 256000.0 / 48000.0 / 1000.0 * 1000.0;  // 5.33 ms
    constexpr double kLate = 1.55;  // a late cycle wakes this many periods after the one before
    for (const int every : {3, 4, 6}) {
        SCOPED_TRACE(every);
        restart();
        auto& fresh = *this;
        double woke = at(0);
        int cycle = 0;
        int sent = 0;
        std::optional<double> judged_at;
        const int last_piece = 7 + 8 * 20;
        while (woke < at(last_piece) + 3000.0 && !judged_at) {
            const double previous = woke;
            woke += (++cycle % every == 0) ? kLate * kPeriod : kPeriod;
            if (woke - previous > 1.5 * kPeriod) fresh.sender->unheard(previous + kPeriod, woke + kPeriod);
            for (; sent <= last_piece && at(sent) < woke + kPeriod; ++sent)
                ASSERT_TRUE(fresh.sender->try_send(MidiIn{{0xF1, piece_byte(sent)}, at(sent)}));
            fresh.take_all();
            fresh.sender->heard_through(woke + kPeriod, woke + kPeriod);
            if (sent > last_piece && fresh.judged_silent(woke + kPeriod)) judged_at = woke + kPeriod;
        }
        ASSERT_TRUE(judged_at) << "never judged";
        EXPECT_LE(*judged_at, fresh.last_observed() + kWindow + 250.0);
    }
}

// A stream that stops is silent a loss window after its newest timecode
// began, whole or still coming in order, wherever in a timecode it stops;
// a last piece that comes late within that window is no silence.
TEST_F(Judge, AStreamThatStopsIsSilentAWindowAfterItsNewestTimecodeBegan) {
    struct Row {
        int last_piece;
        int newest_piece0;  // of the newest timecode, whole or coming
    };
    for (const Row row : {Row{15, 8}, Row{16, 16}, Row{18, 16}, Row{22, 16}}) {
        SCOPED_TRACE(row.last_piece);
        engine = consume_test::mtc_engine();
        auto [tx, rx] = MidiInChannel::make(4096);
        sender.emplace(std::move(tx));
        source.emplace(ObsSource::midi(std::move(rx)));
        pieces(0, row.last_piece);
        const double deadline = at(row.newest_piece0) + kWindow;
        sender->heard_through(deadline - 1.0, deadline - 1.0);
        EXPECT_FALSE(judged_silent(deadline + 500.0));
        sender->heard_through(deadline, deadline);
        EXPECT_TRUE(judged_silent(deadline + 500.0));
    }
}

// A timecode whose piece 0 was dated in a long span the input did not look
// at was taken in late: it shows the source runs, but the engine does not
// time it. A short span dates nothing later than the engine corrects for.
TEST_F(Judge, ATimecodeDatedInALongUnheardSpanIsNotTimed) {
    pieces(0, 7);
    sender->unheard(at(8) - 100.0, at(8) + 1.0);
    pieces(8, 15);
    EXPECT_EQ(last_observed(), at(0));
    sender->heard_through(at(15), at(15));
    EXPECT_FALSE(judged_silent(at(15)));

    sender->unheard(at(16) - 20.0, at(16) + 1.0);
    pieces(16, 23);
    EXPECT_EQ(last_observed(), at(16));
}

TEST(ObsSourceTest, EachLtcFrameIsOneObservation) {
    auto [sender, receiver] = LtcObsChannel::make(64);
    auto engine = std::make_shared<common::LabelledMutex<bv_gateway_core::InputEngine>>(
        "engine lock", bv_gateway_core::InputEngine::for_ltc(std::nullopt));
    auto source = ObsSource::ltc(std::move(receiver));
    Timecode tc{FrameRate::Fps25, 0, 0, 10, 0};
    std::optional<bv_gateway_core::InputEvent> first_event;
    for (int frame = 0; frame < 40; ++frame) {
        ASSERT_TRUE(sender.try_send(LtcObs{1000.0 + 40.0 * frame, tc}));
        ASSERT_TRUE(source.ready());
        auto step = source.take(engine);
        ASSERT_FALSE(step.closed);
        EXPECT_EQ(engine->lock()->last_observation->ref_ms, 1000.0 + 40.0 * frame);
        if (step.event && !first_event) first_event = step.event;
        tc.frames = static_cast<std::uint8_t>((tc.frames + 1) % 25);
        if (tc.frames == 0) ++tc.seconds;
    }
    ASSERT_TRUE(first_event.has_value()) << "a steady LTC stream locks";
    EXPECT_NE(first_event->get_if<bv_gateway_core::InputEvent::Locked>(), nullptr);
}

}  // namespace
