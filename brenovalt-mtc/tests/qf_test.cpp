/*
 * Checks the quarter-frame encoder at two levels: the byte made for one piece of a timecode, and
 * the stateful encoder that sends pieces 0 to 7 in turn and then moves on two frames. The byte
 * tables pin down encode_piece first; encode_all then serves as the reference for the encoder's
 * output in the boundary test. The encoder's state is its current timecode and the next piece, and
 * the tests read both to see that the timecode holds still until piece 7 is out.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "brenovalt_mtc/qf.hpp"

namespace brenovalt_mtc {
namespace {

using Bytes = std::array<std::uint8_t, 8>;

// Calls encode_piece directly, with no encoder state, so the result depends on tc alone.
Bytes encode_all(const Timecode& tc) {
    Bytes bytes{};
    for (std::uint8_t piece = 0; piece < 8; ++piece)
        bytes[piece] = encode_piece(tc, piece);
    return bytes;
}

TEST(EncodePiece, DataBytesOfEachPiece) {
    struct Row {
        Timecode tc;
        Bytes bytes;
    };
    // The high nibble is the piece number, the low one its data. Hour 23 is 0x17: piece 6 carries
    // the 7 as 0x67, and piece 7 carries rate code 3 shifted left once plus the top hour bit, 6 +
    // 1, as 0x77.
    const Row rows[] = {
        {{FrameRate::Fps25, 1, 0, 0, 0}, {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x61, 0x72}},
        {{FrameRate::Fps30, 23, 59, 59, 29}, {0x0D, 0x11, 0x2B, 0x33, 0x4B, 0x53, 0x67, 0x77}},
        // 29.97NDF cannot be told from 30 on the wire.
        {{FrameRate::Fps2997Ndf, 23, 59, 59, 29}, {0x0D, 0x11, 0x2B, 0x33, 0x4B, 0x53, 0x67, 0x77}},
        {{FrameRate::Fps2997Df, 0, 1, 0, 2}, {0x02, 0x10, 0x20, 0x30, 0x41, 0x50, 0x60, 0x74}},
        {{FrameRate::Fps24, 16, 42, 17, 23}, {0x07, 0x11, 0x21, 0x31, 0x4A, 0x52, 0x60, 0x71}},
        // Out-of-range fields are cut to the bits each piece carries.
        {{FrameRate::Fps24, 0xFF, 0xFF, 0xFF, 0xFF}, {0x0F, 0x11, 0x2F, 0x33, 0x4F, 0x53, 0x6F, 0x71}},
        {{FrameRate::Fps30, 0xE0, 0xC0, 0x40, 0x20}, {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x76}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(encode_all(row.tc), row.bytes) << row.tc << " at " << row.tc.rate;
}

// The statement runs in a child process that must die with this message. 8 is the first index out
// of range and 255 the largest the byte can hold.
TEST(EncodePieceDeathTest, PieceAboveSevenIsABrokenInvariant) {
    const Timecode tc{FrameRate::Fps25, 1, 0, 0, 0};
    EXPECT_DEATH(encode_piece(tc, 8), "quarter-frame piece index out of range: 8");
    EXPECT_DEATH(encode_piece(tc, 255), "quarter-frame piece index out of range: 255");
}

TEST(QfEncoder, EmitsTheCycleThenAdvancesTwoFrames) {
    QfEncoder encoder{{FrameRate::Fps25, 1, 0, 0, 0}, 0};
    const Bytes expected{0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x61, 0x72};
    for (std::uint8_t piece = 0; piece < 8; ++piece) {
        // Looked at before each call: a receiver joins the eight pieces into one label, so a
        // change part way would mix two timecodes.
        EXPECT_EQ(encoder.current, (Timecode{FrameRate::Fps25, 1, 0, 0, 0})) << "advanced before piece 7";
        EXPECT_EQ(encoder.next(), expected[piece]);
        EXPECT_EQ(encoder.next_piece, (piece + 1) % 8);
    }
    EXPECT_EQ(encoder.current, (Timecode{FrameRate::Fps25, 1, 0, 0, 2}));
    // Piece 0 of the second cycle carries the low bits of frame 2.
    EXPECT_EQ(encoder.next(), 0x02);
}

// Reaching piece 7 is what advances the timecode, not the number of pieces sent: two calls from
// piece 6 already move it on two frames.
TEST(QfEncoder, StartsFromAnySeededPiece) {
    QfEncoder encoder{{FrameRate::Fps30, 0, 0, 0, 0}, 6};
    EXPECT_EQ(encoder.next(), 0x60);
    EXPECT_EQ(encoder.next(), 0x76);
    EXPECT_EQ(encoder.current, (Timecode{FrameRate::Fps30, 0, 0, 0, 2}));
    EXPECT_EQ(encoder.next(), 0x02);
}

TEST(QfEncoder, AdvanceAcrossBoundaries) {
    struct Row {
        Timecode from;
        Timecode to;  // held after one full cycle of eight pieces
    };
    constexpr FrameRate kDf = FrameRate::Fps2997Df;
    // The advance is two single steps, each with its own rollover. Drop-frame 00:00:59;29 goes to
    // 00:01:00;02 and then to ;03, while 00:09:59;28 goes to ;29 and then to 00:10:00;00.
    const Row rows[] = {
        {{kDf, 0, 0, 59, 28}, {kDf, 0, 1, 0, 2}},
        {{kDf, 0, 0, 59, 29}, {kDf, 0, 1, 0, 3}},
        {{kDf, 0, 9, 59, 28}, {kDf, 0, 10, 0, 0}},
        {{kDf, 0, 9, 59, 29}, {kDf, 0, 10, 0, 1}},
        {{kDf, 0, 59, 59, 28}, {kDf, 1, 0, 0, 0}},
        {{kDf, 23, 59, 59, 29}, {kDf, 0, 0, 0, 1}},
        {{FrameRate::Fps2997Ndf, 0, 0, 59, 28}, {FrameRate::Fps2997Ndf, 0, 1, 0, 0}},
        {{FrameRate::Fps30, 23, 59, 59, 28}, {FrameRate::Fps30, 0, 0, 0, 0}},
        {{FrameRate::Fps30, 9, 59, 59, 29}, {FrameRate::Fps30, 10, 0, 0, 1}},
        {{FrameRate::Fps24, 0, 0, 0, 22}, {FrameRate::Fps24, 0, 0, 1, 0}},
        {{FrameRate::Fps24, 0, 0, 0, 23}, {FrameRate::Fps24, 0, 0, 1, 1}},
        {{FrameRate::Fps25, 0, 0, 59, 24}, {FrameRate::Fps25, 0, 1, 0, 1}},
        {{FrameRate::Fps25, 15, 59, 59, 23}, {FrameRate::Fps25, 16, 0, 0, 0}},
        // Hours beyond 23 go to 0 at the next hour, not on to 24.
        {{FrameRate::Fps25, 30, 59, 59, 24}, {FrameRate::Fps25, 0, 0, 0, 1}},
        // Out-of-range fields roll over at the next step, in byte arithmetic.
        {{FrameRate::Fps30, 1, 2, 3, 40}, {FrameRate::Fps30, 1, 2, 4, 1}},
        {{FrameRate::Fps30, 1, 2, 255, 29}, {FrameRate::Fps30, 1, 2, 0, 1}},
        {{FrameRate::Fps30, 1, 200, 59, 29}, {FrameRate::Fps30, 2, 0, 0, 1}},
    };
    for (const Row& row : rows) {
        QfEncoder encoder{row.from, 0};
        // Taken from the starting label, so the cycle must carry that label even when its fields
        // are out of range.
        const Bytes expected = encode_all(row.from);
        for (std::uint8_t piece = 0; piece < 8; ++piece)
            EXPECT_EQ(encoder.next(), expected[piece]) << row.from;
        EXPECT_EQ(encoder.current, row.to) << "from " << row.from << " at " << row.from.rate;
        EXPECT_EQ(encoder.next_piece, 0);
    }
}

}  // namespace
}  // namespace brenovalt_mtc
