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

// While everything is taken in at once, silence is judged behind now by at
// most the longest hand-over lag, even when a timecode's pieces come in order
// but slowly (a sender that crawls).
TEST(ObsSourceTest, SilenceIsJudgedAtMostTheLongestHandoverBehindNow) {
    auto [sender, receiver] = MidiInChannel::make(16);
    auto engine = consume_test::mtc_engine();
    auto source = ObsSource::midi(std::move(receiver));
    constexpr double kLag = ObsSource::kLongestHandoverMs;
    // Pieces 0 to 3 of one timecode, 300 ms apart.
    for (std::uint8_t piece = 0; piece < 4; ++piece) {
        const double stamp = 1000.0 + 300.0 * piece;
        ASSERT_TRUE(sender.try_send(MidiIn{{0xF1, brenovalt_mtc::encode_piece(kTen, piece)}, stamp}));
        ASSERT_TRUE(source.ready());
        EXPECT_FALSE(source.take(engine).closed);
        EXPECT_GE(source.heard_by(stamp + 50.0), stamp + 50.0 - kLag) << "after piece " << int(piece);
    }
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
