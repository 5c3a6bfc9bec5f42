/*
 * Drives `InputAssembler` with quarter-frame bytes and checks which timecodes come out, with which
 * start time, and where the assembler waits afterwards. Well-formed bytes mostly come from the
 * library's own encoder, so those tests also cover the round trip; broken sequences are largely
 * written by hand. The helpers number the arrival times by byte position, which lets a test tell
 * from the returned time which piece 0 opened the sequence.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "brenovalt_mtc/input.hpp"
#include "brenovalt_mtc/qf.hpp"

namespace brenovalt_mtc {
namespace {

using Result = std::optional<std::pair<double, Timecode>>;

// The encoder does not validate, so this can also build bytes for timecodes such as hour 24 that
// the assembler has to refuse.
std::vector<std::uint8_t> pieces_of(const Timecode& tc) {
    std::vector<std::uint8_t> bytes;
    for (std::uint8_t piece = 0; piece < 8; ++piece)
        bytes.push_back(encode_piece(tc, piece));
    return bytes;
}

// Pushes the bytes at 100 ms + 10 ms per byte; returns every result, in order.
std::vector<std::pair<double, Timecode>> push_all(InputAssembler& assembler,
                                                  const std::vector<std::uint8_t>& bytes,
                                                  double start_ms = 100.0) {
    std::vector<std::pair<double, Timecode>> results;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The condition is true only when the push returned a timecode; the other pushes leave no
        // trace in the results.
        if (Result r = assembler.push(bytes[i], start_ms + 10.0 * static_cast<double>(i)))
            results.push_back(*r);
    }
    return results;
}

TEST(InputAssembler, StartsEmptyAndWaitsForPieceZero) {
    InputAssembler assembler;
    EXPECT_EQ(assembler.next_piece(), 0);
    // Pieces 1 to 7 are in perfect order here, so the missing piece 0 is the only reason for the
    // empty result.
    EXPECT_TRUE(push_all(assembler, {0x10, 0x20, 0x30, 0x40, 0x50, 0x61, 0x72}).empty());
}

TEST(InputAssembler, CompletedSequenceIsStampedWithPieceZerosTime) {
    InputAssembler assembler;
    const auto results = push_all(assembler, pieces_of({FrameRate::Fps25, 1, 0, 0, 0}), 5000.0);
    ASSERT_EQ(results.size(), 1u);
    // The last byte arrives at 5070 ms, so 5000 shows that the time is taken from the start of the
    // sequence.
    EXPECT_EQ(results[0].first, 5000.0);
    EXPECT_EQ(results[0].second, (Timecode{FrameRate::Fps25, 1, 0, 0, 0}));
    EXPECT_EQ(assembler.next_piece(), 0);
}

TEST(InputAssembler, ReadsEachRateCodeBack) {
    struct Row {
        Timecode sent;
        Timecode read;
    };
    // The rows reach the edges of the fields. Hour 16 at 25 fps, for example, uses the top hour
    // bit beside the rate code, giving piece 7 the byte 0x73, and 00:01:00;02 is the first number
    // that exists in its minute.
    const Row rows[] = {
        {{FrameRate::Fps24, 23, 59, 59, 23}, {FrameRate::Fps24, 23, 59, 59, 23}},
        {{FrameRate::Fps25, 16, 30, 15, 24}, {FrameRate::Fps25, 16, 30, 15, 24}},
        {{FrameRate::Fps2997Df, 0, 10, 0, 0}, {FrameRate::Fps2997Df, 0, 10, 0, 0}},
        {{FrameRate::Fps2997Df, 0, 1, 0, 2}, {FrameRate::Fps2997Df, 0, 1, 0, 2}},
        {{FrameRate::Fps30, 12, 0, 0, 29}, {FrameRate::Fps30, 12, 0, 0, 29}},
        // Rate code 3 always reads back as 30.
        {{FrameRate::Fps2997Ndf, 0, 1, 0, 0}, {FrameRate::Fps30, 0, 1, 0, 0}},
    };
    for (const Row& row : rows) {
        InputAssembler assembler;
        const auto results = push_all(assembler, pieces_of(row.sent));
        ASSERT_EQ(results.size(), 1u) << row.sent;
        EXPECT_EQ(results[0].second, row.read);
        EXPECT_EQ(results[0].second.rate, row.read.rate);
    }
}

TEST(InputAssembler, RefusesBrokenSequences) {
    // One second of silence is not needed between sequences: this good cycle is pushed right after
    // each bad one, into the same assembler.
    const std::vector<std::uint8_t> good = pieces_of({FrameRate::Fps25, 1, 0, 0, 0});
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // Some rows break the order and others complete all eight pieces with invalid fields. A
    // repeated piece 1 arrives when 2 is expected, so the rest is ignored. In reverse, piece 0 is
    // followed by 7 instead of 1. Of the reserved bits, 0x12 makes frames 32, 0x34 makes seconds
    // 64 and 0x58 makes minutes 128.
    const Row rows[] = {
        {"piece 3 missing", {0x00, 0x10, 0x20, 0x40, 0x50, 0x61, 0x72}},
        {"piece repeated", {0x00, 0x10, 0x10, 0x20, 0x30, 0x40, 0x50, 0x61, 0x72}},
        {"reverse running",
         {0x72, 0x61, 0x50, 0x40, 0x30, 0x20, 0x10, 0x00, 0x72, 0x61, 0x50, 0x40, 0x30, 0x20, 0x10, 0x00,
          0x72, 0x61}},
        {"dropped number 00:01:00;00", pieces_of({FrameRate::Fps2997Df, 0, 1, 0, 0})},
        {"dropped number 00:21:00;01", pieces_of({FrameRate::Fps2997Df, 0, 21, 0, 1})},
        {"hours 24", pieces_of({FrameRate::Fps25, 24, 0, 0, 0})},
        {"hours 31", pieces_of({FrameRate::Fps30, 31, 0, 0, 0})},
        {"frames 24 at rate code 0", pieces_of({FrameRate::Fps24, 0, 0, 0, 24})},
        {"frames 25 at rate code 1", pieces_of({FrameRate::Fps25, 0, 0, 0, 25})},
        {"frames 30 at rate code 3", pieces_of({FrameRate::Fps30, 0, 0, 0, 30})},
        {"seconds 60", pieces_of({FrameRate::Fps30, 0, 0, 60, 0})},
        {"minutes 60", pieces_of({FrameRate::Fps30, 0, 60, 0, 0})},
        // Reserved bits are taken into the field and push it out of range.
        {"reserved bit in piece 1", {0x00, 0x12, 0x20, 0x30, 0x40, 0x50, 0x61, 0x72}},
        {"reserved bit in piece 3", {0x00, 0x10, 0x20, 0x34, 0x40, 0x50, 0x61, 0x72}},
        {"reserved bit in piece 5", {0x00, 0x10, 0x20, 0x30, 0x40, 0x58, 0x61, 0x72}},
    };
    for (const Row& row : rows) {
        InputAssembler assembler;
        EXPECT_TRUE(push_all(assembler, row.bytes).empty()) << row.name;
        // Both kinds of refusal must end in the waiting state, whether the order broke or the
        // finished timecode was invalid.
        EXPECT_EQ(assembler.next_piece(), 0) << row.name;
        // The assembler recovers at the next piece 0.
        EXPECT_EQ(push_all(assembler, good).size(), 1u) << row.name;
    }
}

TEST(InputAssembler, PiecesAfterAGapAreIgnoredUntilPieceZero) {
    InputAssembler assembler;
    // Piece 4 arrives where 3 is expected, which abandons the sequence.
    EXPECT_TRUE(push_all(assembler, {0x00, 0x10, 0x20, 0x40}).empty());
    EXPECT_EQ(assembler.next_piece(), 0);
    // Pieces 4 to 7 and a stray piece 1 change nothing.
    EXPECT_TRUE(push_all(assembler, {0x50, 0x61, 0x72, 0x10, 0x30}).empty());
    EXPECT_EQ(assembler.next_piece(), 0);
}

TEST(InputAssembler, PieceZeroRestartsAnOpenSequence) {
    InputAssembler assembler;
    // The abandoned start leaves a 3 in the slot for piece 3. The new cycle has to overwrite it,
    // or seconds 4 would read as 0x34, which is 52.
    std::vector<std::uint8_t> bytes{0x05, 0x10, 0x20, 0x33};
    for (std::uint8_t b : pieces_of({FrameRate::Fps30, 2, 3, 4, 5}))
        bytes.push_back(b);
    const auto results = push_all(assembler, bytes, 0.0);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, 40.0);  // the second piece 0, the fifth byte
    EXPECT_EQ(results[0].second, (Timecode{FrameRate::Fps30, 2, 3, 4, 5}));
}

TEST(InputAssembler, IgnoredBits) {
    // Bit 7 of every data byte and bit 3 of piece 7's nibble are not read.
    InputAssembler assembler;
    std::vector<std::uint8_t> bytes = pieces_of({FrameRate::Fps24, 7, 8, 9, 10});
    for (std::uint8_t& b : bytes)
        b |= 0x80;
    // Piece 7 becomes 0x8 and the hour byte 0x87; its low five bits still give hour 7 and the two
    // above them rate code 0.
    bytes[7] |= 0x08;
    const auto results = push_all(assembler, bytes);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].second, (Timecode{FrameRate::Fps24, 7, 8, 9, 10}));
}

TEST(InputAssembler, ResetWaitsForTheNextPieceZero) {
    const std::vector<std::uint8_t> bytes = pieces_of({FrameRate::Fps25, 1, 0, 0, 0});
    InputAssembler assembler;
    // Four pieces leave the assembler expecting piece 4, so without the reset the remaining four
    // would complete the timecode.
    EXPECT_TRUE(push_all(assembler, {bytes.begin(), bytes.begin() + 4}).empty());
    assembler.reset();
    EXPECT_EQ(assembler.next_piece(), 0);
    EXPECT_TRUE(push_all(assembler, {bytes.begin() + 4, bytes.end()}).empty());
    const auto results = push_all(assembler, bytes, 900.0);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, 900.0);
}

TEST(InputAssembler, ConsecutiveCyclesEachGiveOneTimecode) {
    // The start lies two steps before the minute change, so the run crosses the dropped numbers
    // 00:01:00;00 and ;01.
    QfEncoder encoder{{FrameRate::Fps2997Df, 0, 0, 59, 26}, 0};
    InputAssembler assembler;
    std::vector<std::pair<double, Timecode>> results;
    // 32 bytes make four cycles of eight; at 8 ms per byte their first pieces fall 64 ms apart.
    for (int i = 0; i < 32; ++i) {
        if (Result r = assembler.push(encoder.next(), 8.0 * i)) results.push_back(*r);
    }
    constexpr FrameRate kDf = FrameRate::Fps2997Df;
    const std::vector<std::pair<double, Timecode>> expected{{0.0, {kDf, 0, 0, 59, 26}},
                                                            {64.0, {kDf, 0, 0, 59, 28}},
                                                            {128.0, {kDf, 0, 1, 0, 2}},
                                                            {192.0, {kDf, 0, 1, 0, 4}}};
    // Times are compared exactly, which works because small multiples of 8 have no rounding in a
    // double.
    EXPECT_EQ(results, expected);
}

}  // namespace
}  // namespace brenovalt_mtc
