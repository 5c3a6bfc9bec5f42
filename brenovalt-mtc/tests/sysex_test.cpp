/*
 * Runs the full-frame decoder over a table of byte messages, each paired with the timecode it must
 * give or with nothing when it must be refused. The accepted rows cover the four rate codes and
 * the leniencies about the ending; the refused ones cover a short message, a wrong header and
 * fields outside the label range. Most refused rows differ from the first accepted row in one
 * place, so a failure points to the check concerned.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "brenovalt_mtc/sysex.hpp"

namespace brenovalt_mtc {
namespace {

TEST(DecodeFullFrame, Cases) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // Empty means the decoder must refuse the message.
        std::optional<Timecode> expected;
    };
    constexpr FrameRate kDf = FrameRate::Fps2997Df;
    // The sixth byte packs rate and hours: 0x2A is code 1 with hour 10, and 0x78 is code 3 with
    // hour 24, which is refused. Ten bytes are needed, but the value of the tenth and anything
    // after it do not matter. The last row is 00:01:00;01, a number that drop-frame skips.
    const Row rows[] = {
        {"01:00:00:00 at rate code 3",
         {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x61, 0, 0, 0, 0xF7},
         Timecode{FrameRate::Fps30, 1, 0, 0, 0}},
        {"24 fps",
         {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x17, 59, 59, 23, 0xF7},
         Timecode{FrameRate::Fps24, 23, 59, 59, 23}},
        {"25 fps",
         {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x2A, 5, 6, 24, 0xF7},
         Timecode{FrameRate::Fps25, 10, 5, 6, 24}},
        {"drop-frame", {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x40, 1, 0, 2, 0xF7}, Timecode{kDf, 0, 1, 0, 2}},
        {"drop-frame tenth minute",
         {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x40, 10, 0, 0, 0xF7},
         Timecode{kDf, 0, 10, 0, 0}},
        {"last byte not F7",
         {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x61, 0, 0, 0, 0x00},
         Timecode{FrameRate::Fps30, 1, 0, 0, 0}},
        {"trailing bytes",
         {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x61, 0, 0, 0, 0xF7, 0xF7, 0x12},
         Timecode{FrameRate::Fps30, 1, 0, 0, 0}},
        {"bit 7 of hr ignored",
         {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0xE1, 0, 0, 0, 0xF7},
         Timecode{FrameRate::Fps30, 1, 0, 0, 0}},
        {"empty", {}, std::nullopt},
        {"nine bytes", {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x61, 0, 0, 0}, std::nullopt},
        {"device 00", {0xF0, 0x7F, 0x00, 0x01, 0x01, 0x61, 0, 0, 0, 0xF7}, std::nullopt},
        {"non-real-time", {0xF0, 0x7E, 0x7F, 0x01, 0x01, 0x61, 0, 0, 0, 0xF7}, std::nullopt},
        {"user bits message", {0xF0, 0x7F, 0x7F, 0x01, 0x02, 0x61, 0, 0, 0, 0xF7}, std::nullopt},
        {"not a sysex", {0xF1, 0x7F, 0x7F, 0x01, 0x01, 0x61, 0, 0, 0, 0xF7}, std::nullopt},
        {"minutes 60", {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x61, 60, 0, 0, 0xF7}, std::nullopt},
        {"minutes 200", {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x61, 200, 0, 0, 0xF7}, std::nullopt},
        {"seconds 60", {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x61, 0, 60, 0, 0xF7}, std::nullopt},
        {"frames 30 at 30", {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x61, 0, 0, 30, 0xF7}, std::nullopt},
        {"frames 25 at 25", {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0, 0, 25, 0xF7}, std::nullopt},
        {"hours 24", {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x78, 0, 0, 0, 0xF7}, std::nullopt},
        {"dropped number", {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x40, 1, 0, 1, 0xF7}, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(sysex::decode_full_frame(row.bytes), row.expected) << row.name;
    }
}

}  // namespace
}  // namespace brenovalt_mtc
