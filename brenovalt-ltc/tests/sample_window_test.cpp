/*
 * Feeds fifteen signal shapes through a `SampleWindow` and checks, after every push, that the
 * extremes it reports equal those found by scanning its ring. Each shape is first written out as
 * 3000 samples, then handed to the helper, which starts a new window for it. The shapes
 * concentrate on ties, monotonic runs, signed zeros, infinities and sawtooth periods of 254, 255
 * and 256.
 */
#include "brenovalt_ltc/sample_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace brenovalt_ltc {
namespace {

// Pushes every value and compares the kept extremes with a full scan of the
// window after each push.
void expect_matches_full_scan(const std::vector<float>& values) {
    SampleWindow window;
    // Before any push both extremes must read 0.
    EXPECT_EQ(window.max(), 0.0f);
    EXPECT_EQ(window.min(), 0.0f);
    std::size_t expected_index = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        window.push(values[i]);
        // The position is counted separately from the window, so a missed or doubled step shows up
        // at the very sample where it happens.
        expected_index = (expected_index + 1) % SampleWindow::kLength;
        ASSERT_EQ(window.write_index(), expected_index);
        const auto& ring = window.values();
        // A failed ASSERT leaves only this helper, so the caller still goes on to the next
        // pattern.
        ASSERT_EQ(window.max(), *std::max_element(ring.begin(), ring.end())) << "after sample " << i;
        ASSERT_EQ(window.min(), *std::min_element(ring.begin(), ring.end())) << "after sample " << i;
    }
}

TEST(SampleWindow, ExtremesEqualAFullScan) {
    // The fixed seed keeps failures repeatable. Both random patterns draw from this one generator,
    // so reordering them changes their samples.
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> few(-2, 2);

    struct Pattern {
        std::string name;
        std::function<float(std::size_t)> value;
    };
    const Pattern patterns[] = {
        {"random", [&](std::size_t) { return unit(rng); }},
        {"few distinct values, many ties", [&](std::size_t) { return static_cast<float>(few(rng)) * 0.25f; }},
        {"rising", [](std::size_t i) { return static_cast<float>(i) * 1e-3f - 1.0f; }},
        {"falling", [](std::size_t i) { return 1.0f - static_cast<float>(i) * 1e-3f; }},
        {"positive only, zeros age out",
         [](std::size_t i) { return 0.5f + static_cast<float>(i % 7) * 0.01f; }},
        {"negative only, zeros age out",
         [](std::size_t i) { return -0.5f - static_cast<float>(i % 7) * 0.01f; }},
        {"sawtooth of 254", [](std::size_t i) { return static_cast<float>(i % 254); }},
        {"sawtooth of 255", [](std::size_t i) { return static_cast<float>(i % 255); }},
        {"sawtooth of 256", [](std::size_t i) { return static_cast<float>(i % 256); }},
        {"falling sawtooth of 256", [](std::size_t i) { return -static_cast<float>(i % 256); }},
        {"alternating sign", [](std::size_t i) { return (i % 2 == 0) ? 1.0f : -1.0f; }},
        {"signed zeros", [](std::size_t i) { return (i % 3 == 0) ? -0.0f : 0.0f; }},
        {"one spike per window", [](std::size_t i) { return (i % 255 == 17) ? 1.0f : -0.25f; }},
        {"infinities",
         [](std::size_t i) {
             if (i % 300 == 5) return std::numeric_limits<float>::infinity();
             // Over 3000 samples each infinity arrives ten times, and the sine values between them
             // must become the extremes again once it has left the ring.
             if (i % 300 == 150) return -std::numeric_limits<float>::infinity();
             return std::sin(static_cast<float>(i) * 0.1f);
         }},
        {"square of 20", [](std::size_t i) { return (i / 20) % 2 == 0 ? 0.7f : -0.7f; }},
    };
    for (const Pattern& p : patterns) {
        SCOPED_TRACE(p.name);
        std::vector<float> values(3000);
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = p.value(i);
        expect_matches_full_scan(values);
    }
}

}  // namespace
}  // namespace brenovalt_ltc
