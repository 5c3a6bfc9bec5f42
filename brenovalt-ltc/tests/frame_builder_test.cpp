/*
 * Checks the 80-bit word that build_ltc_frame packs from a timecode, user bits and two flags.
 * Fixed words pin the layout, random input tests the rules that hold whatever the fields, and
 * libltc serves as an independent builder to compare with. The polarity bit, bit 27, depends on
 * the rest of the word: it is set when the number of zero bits would otherwise be odd. Words are
 * mostly compared as hex groups, highest bits first, which keeps failures readable.
 */
#include "brenovalt_ltc/frame_builder.hpp"
#include "every_rate.hpp"

#include <gtest/gtest.h>
#include <ltc.h>

#include <bit>
#include <cstdint>
#include <random>

#include "libltc_audio.hpp"
#include "word_hex.hpp"

namespace brenovalt_ltc {
namespace {

using frame_builder::build_ltc_frame;
using ltc_test::to_hex_groups;

LtcTimecode tc(int h, int m, int s, int f, LtcFrameRate rate = LtcFrameRate::Fps30) {
    return {rate, static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(s),
            static_cast<std::uint8_t>(f)};
}

unsigned zero_bits(LtcWord word) {
    // std::popcount takes standard unsigned types, so the word is counted in two parts, split at
    // bit 64. Bits above 79 would be counted as well, so the result holds just for words that
    // leave them clear.
    const unsigned ones = static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(word)) +
                                                std::popcount(static_cast<std::uint64_t>(word >> 64)));
    return kLtcWordBits - ones;
}

TEST(BuildLtcFrame, WorkedWords) {
    struct Case {
        LtcTimecode timecode;
        std::uint32_t user_bits;
        bool drop_frame;
        const char* expected;
    };
    // With all digits zero only the sync word has ones, 13 of them; that leaves 67 zeros, so bit
    // 27 is set (0800) and 66 remain. Hour 1 adds a one at bit 48 and reaches 66 without it. In
    // the last word, 0609 is frame units 9 at bit 0, tens 2 at bit 8 and the drop-frame flag at
    // bit 10.
    const Case cases[] = {
        {tc(0, 0, 0, 0), 0, false, "BFFC 0000 0000 0800 0000"},
        {tc(1, 0, 0, 0), 0, false, "BFFC 0001 0000 0000 0000"},
        {tc(1, 0, 0, 0), 0x12345678, false, "BFFC 1021 3040 5860 7080"},
        {tc(23, 59, 59, 29), 0, true, "BFFC 0203 0509 0509 0609"},
    };
    for (const Case& c : cases) {
        const LtcWord word = build_ltc_frame(c.timecode, c.user_bits, c.drop_frame, false);
        EXPECT_EQ(to_hex_groups(word), c.expected);
        EXPECT_EQ(zero_bits(word) % 2, 0u) << c.expected;
    }
    EXPECT_EQ(zero_bits(build_ltc_frame(tc(0, 0, 0, 0), 0, false, false)), 66u);
}

TEST(BuildLtcFrame, RateByteIsNotRead) {
    // The caller says drop-frame; the rate in the timecode changes nothing.
    const LtcWord at_30 = build_ltc_frame(tc(10, 20, 30, 12, LtcFrameRate::Fps30), 7, false, false);
    // Fps2997Drop is the telling entry: the flag passed is false, so bit 10 must stay clear even
    // at that rate.
    for (auto rate : {LtcFrameRate::Fps24, LtcFrameRate::Fps25, LtcFrameRate::Fps2997NonDrop,
                      LtcFrameRate::Fps2997Drop}) {
        EXPECT_EQ(to_hex_groups(build_ltc_frame(tc(10, 20, 30, 12, rate), 7, false, false)),
                  to_hex_groups(at_30));
    }
}

// Uncut, a tens digit would run into its neighbours: frame tens 4 at bit 8 would set bit 10, the
// drop-frame flag, and seconds tens 9 at bit 24 would set bit 27, the polarity bit.
TEST(BuildLtcFrame, TensDigitIsCutToItsWidth) {
    // Out-of-range fields keep the units digit and the low bits of the tens digit.
    struct Case {
        LtcTimecode given;
        LtcTimecode same_word_as;
    };
    const Case cases[] = {
        {tc(0, 0, 0, 45), tc(0, 0, 0, 5)},         // frames tens 4 in two bits: 0
        {tc(0, 0, 99, 0), tc(0, 0, 19, 0)},        // seconds tens 9 in three bits: 1
        {tc(0, 255, 0, 0), tc(0, 15, 0, 0)},       // minutes tens 25 in three bits: 1
        {tc(40, 0, 0, 0), tc(0, 0, 0, 0)},         // hours tens 4 in two bits: 0
        {tc(255, 0, 0, 0), tc(15, 0, 0, 0)},       // hours tens 25 in two bits: 1
        {tc(39, 79, 79, 39), tc(39, 79, 79, 39)},  // widest digits that fit
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_hex_groups(build_ltc_frame(c.given, 0, false, false)),
                  to_hex_groups(build_ltc_frame(c.same_word_as, 0, false, false)));
    }
}

TEST(BuildLtcFrame, EveryWordHoldsAnEvenNumberOfZeroBits) {
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 20000; ++i) {
        // Whole bytes rather than valid times, so oversized tens digits are cut here too and must
        // not reach the fixed bits checked below.
        const LtcTimecode timecode = tc(byte(rng), byte(rng), byte(rng), byte(rng));
        const auto user_bits = static_cast<std::uint32_t>(rng());
        const bool drop_frame = (rng() & 1) != 0;
        const bool colour_frame = (rng() & 1) != 0;
        const LtcWord word = build_ltc_frame(timecode, user_bits, drop_frame, colour_frame);
        ASSERT_EQ(zero_bits(word) % 2, 0u) << to_hex_groups(word);
        ASSERT_EQ(word >> kLtcWordBits, 0u) << to_hex_groups(word);
        ASSERT_EQ(static_cast<unsigned>(word >> 64) & 0xFFFFu, 0xBFFCu);
        ASSERT_EQ(static_cast<unsigned>(word >> 43) & 1u, 0u);
        ASSERT_EQ(static_cast<unsigned>(word >> 58) & 3u, 0u);
    }
}

// libltc builds the same word. Its 525/60 standard keeps the polarity bit in
// bit 27, as this system does at every rate.
LtcWord libltc_word(const LtcTimecode& timecode, std::uint32_t user_bits, bool drop_frame,
                    bool colour_frame) {
    LTCFrame frame;
    ltc_frame_reset(&frame);
    SMPTETimecode st{};
    st.hours = timecode.hours;
    st.mins = timecode.minutes;
    st.secs = timecode.seconds;
    st.frame = timecode.frames;
    ltc_time_to_frame(&frame, &st, LTC_TV_525_60, 0);
    // Nibbles go lowest first: for 0x12345678, user1 is 8 and user8 is 1.
    frame.user1 = user_bits & 0xF;
    frame.user2 = (user_bits >> 4) & 0xF;
    frame.user3 = (user_bits >> 8) & 0xF;
    frame.user4 = (user_bits >> 12) & 0xF;
    frame.user5 = (user_bits >> 16) & 0xF;
    frame.user6 = (user_bits >> 20) & 0xF;
    frame.user7 = (user_bits >> 24) & 0xF;
    frame.user8 = (user_bits >> 28) & 0xF;
    frame.dfbit = drop_frame ? 1 : 0;
    frame.col_frame = colour_frame ? 1 : 0;
    // Polarity comes last because it depends on the other bits, including the user bits and flags
    // just written.
    ltc_frame_set_parity(&frame, LTC_TV_525_60);
    // EXPECT, since ASSERT needs a function that returns void. It confirms that libltc reads the
    // nibbles back in the order they were stored.
    EXPECT_EQ(ltc_frame_get_user_bits(&frame), user_bits);
    return ltc_test::word_from_libltc(frame);
}

TEST(BuildLtcFrame, MatchesLibltcBitForBit) {
    std::mt19937 rng(99);
    for (const auto& r : ltc_test::kEveryRate) {
        std::uniform_int_distribution<int> hours(0, 23), sixty(0, 59), frames(0, r.frames_per_second - 1);
        for (int i = 0; i < 500; ++i) {
            const LtcTimecode timecode = tc(hours(rng), sixty(rng), sixty(rng), frames(rng), r.rate);
            const std::uint32_t user_bits = (i % 5 == 0) ? 0u : static_cast<std::uint32_t>(rng());
            const bool drop_frame = (rng() & 1) != 0;  // the caller's flag, whatever the rate
            const bool colour_frame = (rng() & 1) != 0;
            ASSERT_EQ(to_hex_groups(build_ltc_frame(timecode, user_bits, drop_frame, colour_frame)),
                      to_hex_groups(libltc_word(timecode, user_bits, drop_frame, colour_frame)))
                << "rate " << static_cast<int>(r.rate) << " at " << int{timecode.hours} << ':'
                << int{timecode.minutes} << ':' << int{timecode.seconds} << ':' << int{timecode.frames};
        }
    }
}

}  // namespace
}  // namespace brenovalt_ltc
