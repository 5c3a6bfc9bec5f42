// The codecs run under the engines' locks for every quarter frame: none of
// them may allocate.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "brenovalt_mtc/input.hpp"
#include "brenovalt_mtc/qf.hpp"
#include "brenovalt_mtc/sysex.hpp"
#include "brenovalt_mtc/timecode.hpp"

namespace {
// Counts calls of the replaced operator new across the whole program, the test framework's
// included, so the test looks only at a difference.
std::atomic<long> g_allocations{0};
}  // namespace

// operator new must return a non-null pointer even for size 0, while malloc(0) may return null;
// hence the request for one byte.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory now comes from malloc, so both forms of delete have to hand it to free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace brenovalt_mtc {
namespace {

TEST(NoAllocation, CodecsAndConversions) {
    const std::uint8_t full_frame[] = {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x61, 0, 0, 0, 0xF7};
    long results = 0;
    const long before = g_allocations.load();
    for (FrameRate rate : {FrameRate::Fps24, FrameRate::Fps25, FrameRate::Fps2997Df, FrameRate::Fps2997Ndf,
                           FrameRate::Fps30}) {
        QfEncoder encoder{{rate, 23, 59, 0, 0}, 0};
        InputAssembler assembler;
        // 1000 cycles are 2000 frames, more than a minute at every rate, so the run from
        // 23:59:00:00 also passes midnight.
        for (int i = 0; i < 8 * 1000; ++i) {
            if (assembler.push(encoder.next(), i)) ++results;
        }
        // A huge position takes the path that limits the frame count.
        const Timecode tc = Timecode::from_position_ms(rate, 1e300);
        results += tc.frames_difference(Timecode::from_position_ms(rate, 3600000.0)) != 0;
        results += tc.is_valid() + (tc.to_position_ms() > 0.0);
        results += frame_rate_from_wire_label(wire_label(rate)).has_value();
        results += sysex::decode_full_frame(full_frame).has_value();
    }
    EXPECT_EQ(g_allocations.load() - before, 0);
    EXPECT_GT(results, 0);
}

}  // namespace
}  // namespace brenovalt_mtc
