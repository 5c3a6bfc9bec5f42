// The synthesiser builds and encodes a word per frame in its audio render
// callback, and the capture decoder classifies every sample in its capture
// callback: none of these calls may allocate.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "allocation_counter.hpp"
#include "brenovalt_ltc/biphase.hpp"
#include "brenovalt_ltc/decoder.hpp"
#include "brenovalt_ltc/frame_builder.hpp"
#include "ltc_bit_assembler.hpp"

namespace brenovalt_ltc {
namespace {

using rz_testing::allocations_during;

TEST(NoAllocation, CounterSeesAllocations) {
    std::vector<int>* v = nullptr;
    EXPECT_EQ(allocations_during([&] { v = new std::vector<int>(10); }), 2u);
    delete v;
}

TEST(NoAllocation, RenderAndCapturePaths) {
    constexpr int kFrames = 60;
    constexpr int kHalfCellSamples = 10;  // 48 kHz at 30 fps
    std::vector<float> audio;
    audio.reserve(kFrames * 160 * kHalfCellSamples);
    std::vector<LtcWord> words(kFrames);
    std::size_t flags_seen = 0;
    std::size_t decoded = 0;

    // What the synthesiser does once per frame.
    const std::size_t rendering = allocations_during([&] {
        float level = 0.5f;
        for (int i = 0; i < kFrames; ++i) {
            const LtcTimecode tc{LtcFrameRate::Fps30, 1, 2, static_cast<std::uint8_t>(i / 30),
                                 static_cast<std::uint8_t>(i % 30)};
            words[static_cast<std::size_t>(i)] = frame_builder::build_ltc_frame(tc, 0, false, false);
            for (bool flag : biphase::encode_biphase_mark(words[static_cast<std::size_t>(i)], 80)) {
                if (flag) level = -level;
                for (int s = 0; s < kHalfCellSamples; ++s)
                    audio.push_back(level);  // within the reserved capacity
                ++flags_seen;
            }
        }
    });
    EXPECT_EQ(rendering, 0u);
    EXPECT_EQ(flags_seen, kFrames * 160u);

    // What the capture decoder does for every sample and every word it finds.
    BitDecoder bit_decoder;
    const std::size_t capturing = allocations_during([&] {
        ltc_test::BitAssembler assembler;
        for (float sample : audio) {
            if (auto word = assembler.push(bit_decoder.process_sample(sample))) {
                if (decoder::decode_ltc_frame(*word)) ++decoded;
            }
        }
    });
    EXPECT_EQ(capturing, 0u);
    // Every frame but the first (the cell length is learned on it) and the
    // last (its final half bit needs the next frame's edge).
    EXPECT_GE(decoded, kFrames - 2u);
}

}  // namespace
}  // namespace brenovalt_ltc
