/*
 * Checks how decode_ltc_frame turns an 80-bit word into a timecode, or into nullopt when a value
 * is out of range. RawFields places digits by hand, including ones above 9, while frame_builder
 * supplies the words for the round trip. The word stores no frame rate, so the expected rate is
 * worked out from the frame number and the drop-frame flag. That is why a word built at 24 fps is
 * expected back as 30.
 */
#include "brenovalt_ltc/decoder.hpp"
#include "every_rate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>

#include "brenovalt_ltc/frame_builder.hpp"
#include "timecode_print.hpp"
#include "word_hex.hpp"

namespace brenovalt_ltc {
namespace {

using decoder::decode_ltc_frame;

// A word with raw digit values placed in their bits, so that digits no builder
// would write can be tried too.
struct RawFields {
    // Fields left out of an initialiser stay zero, so a case names just the digits it tests. The
    // order of declaration matters: the last table entry fills these by position.
    unsigned frame_units = 0, frame_tens = 0;
    unsigned second_units = 0, second_tens = 0;
    unsigned minute_units = 0, minute_tens = 0;
    unsigned hour_units = 0, hour_tens = 0;
    bool drop_frame = false;

    LtcWord word() const {
        // The cast comes before the shift because the sync word lands at bit 64, beyond what
        // unsigned can hold. Values are not masked, so each must fit its field: units 12 stays
        // within bits 0 to 3, but 16 would spill into bit 4. Frame 24 gives 4 | 2 << 8, or 0x204.
        auto at = [](unsigned value, unsigned bit) { return static_cast<LtcWord>(value) << bit; };
        return at(frame_units, 0) | at(frame_tens, 8) | at(drop_frame, 10) | at(second_units, 16) |
               at(second_tens, 24) | at(minute_units, 32) | at(minute_tens, 40) | at(hour_units, 48) |
               at(hour_tens, 56) | at(kLtcSyncWord, kLtcSyncWordShift);
    }
};

LtcTimecode tc(LtcFrameRate rate, int h, int m, int s, int f) {
    return {rate, static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(s),
            static_cast<std::uint8_t>(f)};
}

TEST(DecodeLtcFrame, RateFromFrameNumberAndRangeChecks) {
    using R = LtcFrameRate;
    struct Case {
        const char* name;
        RawFields fields;
        std::optional<LtcTimecode> expected;
    };
    // Digits are expected to combine as tens * 10 + units before the range check, with no limit on
    // the units alone: frame units 12 and tens 1 give 22, which passes, while hour units 14 and
    // tens 1 give 24, which does not.
    const Case cases[] = {
        {"frame 24 means 25 fps", {.frame_units = 4, .frame_tens = 2}, tc(R::Fps25, 0, 0, 0, 24)},
        {"frame 24 means 25 fps even with the drop-frame flag",
         {.frame_units = 4, .frame_tens = 2, .drop_frame = true},
         tc(R::Fps25, 0, 0, 0, 24)},
        {"frame 12 with the drop-frame flag",
         {.frame_units = 2, .frame_tens = 1, .drop_frame = true},
         tc(R::Fps2997Drop, 0, 0, 0, 12)},
        {"frame 12 without it", {.frame_units = 2, .frame_tens = 1}, tc(R::Fps30, 0, 0, 0, 12)},
        {"frame 23 reads as 30, never 24", {.frame_units = 3, .frame_tens = 2}, tc(R::Fps30, 0, 0, 0, 23)},
        {"frame 25 reads as 30", {.frame_units = 5, .frame_tens = 2}, tc(R::Fps30, 0, 0, 0, 25)},
        {"frame 29 drop-frame",
         {.frame_units = 9, .frame_tens = 2, .drop_frame = true},
         tc(R::Fps2997Drop, 0, 0, 0, 29)},
        {"frame 30", {.frame_units = 0, .frame_tens = 3}, std::nullopt},
        {"frame 45, the largest", {.frame_units = 15, .frame_tens = 3}, std::nullopt},
        {"frame units 12 make frame 22", {.frame_units = 12, .frame_tens = 1}, tc(R::Fps30, 0, 0, 0, 22)},
        {"frame units 15 with tens 1 make frame 25",
         {.frame_units = 15, .frame_tens = 1},
         tc(R::Fps30, 0, 0, 0, 25)},
        {"seconds units 12 with tens 1 read as 22",
         {.second_units = 12, .second_tens = 1},
         tc(R::Fps30, 0, 0, 22, 0)},
        {"hours 23", {.hour_units = 3, .hour_tens = 2}, tc(R::Fps30, 23, 0, 0, 0)},
        {"hours 24", {.hour_units = 4, .hour_tens = 2}, std::nullopt},
        {"hours units 14 make 24", {.hour_units = 14, .hour_tens = 1}, std::nullopt},
        {"minutes 59", {.minute_units = 9, .minute_tens = 5}, tc(R::Fps30, 0, 59, 0, 0)},
        {"minutes 60", {.minute_units = 0, .minute_tens = 6}, std::nullopt},
        {"seconds 60", {.second_units = 0, .second_tens = 6}, std::nullopt},
        {"seconds 75", {.second_units = 5, .second_tens = 7}, std::nullopt},
        {"all at their top", {9, 2, 9, 5, 9, 5, 3, 2, true}, tc(R::Fps2997Drop, 23, 59, 59, 29)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_ltc_frame(c.fields.word()), c.expected) << c.name;
    }
}

TEST(DecodeLtcFrame, IgnoresEverythingButTheTimeFieldsAndDropFlag) {
    // User bits, colour flag, polarity, bits 43, 58 and 59 and even the sync
    // word are left to the caller.
    const RawFields fields{.frame_units = 7,
                           .frame_tens = 1,
                           .second_units = 3,
                           .second_tens = 4,
                           .minute_units = 8,
                           .minute_tens = 2,
                           .hour_units = 9,
                           .hour_tens = 1};
    const LtcWord clean = fields.word();
    // Every bit outside the time digits and bit 10.
    const LtcWord noise_mask = ltc_test::from_hex_groups("FFFF FCF0 F8F0 F8F0 F8F0");
    // OR turns the user bits on and the sync word from BFFC into FFFF; the next check clears the
    // sync word altogether. Bit 10 is kept out of the mask because setting it would change the
    // rate read for frame 17.
    EXPECT_EQ(decode_ltc_frame(clean | noise_mask), decode_ltc_frame(clean));
    EXPECT_EQ(decode_ltc_frame(clean & ~(static_cast<LtcWord>(0xFFFF) << 64)), decode_ltc_frame(clean));
    // Two nullopts would compare equal above, so the value itself is pinned too.
    EXPECT_EQ(decode_ltc_frame(clean), tc(LtcFrameRate::Fps30, 19, 28, 43, 17));
}

TEST(DecodeLtcFrame, ReadsBackEveryBuiltWord) {
    // Whatever the rate built, the word only tells 25 (frame 24), 29.97
    // drop-frame (the flag) and otherwise 30.
    std::mt19937 rng(5);
    for (const auto& r : ltc_test::kEveryRate) {
        const bool drop_frame = r.rate == LtcFrameRate::Fps2997Drop;
        for (int i = 0; i < 3000; ++i) {
            const int h = static_cast<int>(rng() % 24), m = static_cast<int>(rng() % 60),
                      s = static_cast<int>(rng() % 60);
            // The first passes take each frame number of the rate in turn and the rest are random,
            // so frame 24 is sure to come up at 25 and 30 fps.
            const int f = (i < r.frames_per_second) ? i : static_cast<int>(rng() % r.frames_per_second);
            const LtcWord word = frame_builder::build_ltc_frame(
                tc(r.rate, h, m, s, f), static_cast<std::uint32_t>(rng()), drop_frame, (rng() & 1) != 0);
            // Frame 24 is tested before the flag: a drop-frame word at frame 24 still reads as 25
            // fps.
            const LtcFrameRate read_as = f == 24      ? LtcFrameRate::Fps25
                                         : drop_frame ? LtcFrameRate::Fps2997Drop
                                                      : LtcFrameRate::Fps30;
            ASSERT_EQ(decode_ltc_frame(word), tc(read_as, h, m, s, f)) << ltc_test::to_hex_groups(word);
        }
    }
}

}  // namespace
}  // namespace brenovalt_ltc
