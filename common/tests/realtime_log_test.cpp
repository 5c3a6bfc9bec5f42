#include "common/realtime_log.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_counter.hpp"
#include "common_test_support/log_capture.hpp"

namespace common::log {
namespace {

using namespace std::chrono_literals;
namespace lvl = spdlog::level;

TEST(RealtimeLog, PostNeverAllocatesAndDrainKeepsOrder) {
    RealtimeLogQueue queue;
    static_assert(RealtimeLogQueue::lock_free());
    test_support::LogCapture capture(lvl::trace);
    const std::string owned = "from a string";
    const std::size_t allocations = rz_testing::allocations_during([&] {
        EXPECT_TRUE(queue.post(lvl::warn, "bv_gateway_runtime::audio", "underrun {} at {:.3} ms", 7, 12.5));
        EXPECT_TRUE(
            queue.post(lvl::info, "bv_gateway_runtime::emitter", "{} / {}", owned, std::string_view("v")));
        EXPECT_TRUE(queue.post(lvl::debug, "bv_gateway_runtime::audio", "plain"));
    });
    EXPECT_EQ(allocations, 0U);
    EXPECT_EQ(queue.drain(), 3U);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].level, lvl::warn);
    EXPECT_EQ(lines[0].target, "bv_gateway_runtime::audio");
    EXPECT_EQ(lines[0].text, "underrun 7 at 12.5 ms");
    EXPECT_EQ(lines[1].text, "from a string / v");
    EXPECT_EQ(lines[2].text, "plain");
    EXPECT_EQ(queue.drain(), 0U);
}

TEST(RealtimeLog, FullQueueDropsAndCounts) {
    RealtimeLogQueue queue;
    test_support::LogCapture capture;
    for (std::size_t i = 0; i < RealtimeLogQueue::kCapacity; ++i)
        ASSERT_TRUE(queue.post(lvl::info, "t", "line {}", i));
    EXPECT_FALSE(queue.post(lvl::info, "t", "one too many"));
    EXPECT_FALSE(queue.post(lvl::info, "t", "two too many"));
    EXPECT_EQ(queue.dropped(), 2U);
    EXPECT_EQ(queue.drain(), RealtimeLogQueue::kCapacity);
    EXPECT_EQ(capture.lines().back().text, "line " + std::to_string(RealtimeLogQueue::kCapacity - 1));
    EXPECT_TRUE(queue.post(lvl::info, "t", "room again"));
}

TEST(RealtimeLog, LongTextsAreCutAtACharacterBoundary) {
    RealtimeLogQueue queue;
    test_support::LogCapture capture;
    const std::size_t room = RealtimeLogQueue::kTextBytes;
    // A two-, three- or four-byte character straddling the end of the slot is
    // left out whole.
    for (const std::string tail : {"\u00e9", "\u2014", "\U0001F600"}) {
        for (std::size_t before = room - tail.size(); before < room; ++before) {
            const std::string text = std::string(before, 'a') + tail + "zz";
            ASSERT_TRUE(queue.post(lvl::info, "t", "{}", text));
            queue.drain();
            const std::string got = capture.lines().back().text;
            const std::string expected =
                before + tail.size() <= room ? text.substr(0, room) : std::string(before, 'a');
            EXPECT_EQ(got, expected) << before << " bytes then " << tail.size();
        }
    }
    const std::string long_target(100, 'x');
    ASSERT_TRUE(queue.post(lvl::info, long_target, "m"));
    queue.drain();
    EXPECT_EQ(capture.lines().back().target, std::string(RealtimeLogQueue::kTargetBytes, 'x'));
}

TEST(RealtimeLog, RelayDeliversFromManyProducersAndReportsDrops) {
    RealtimeLogQueue queue;
    test_support::LogCapture capture;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    {
        RealtimeLogRelay relay(queue, 1ms);
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; ++t) {
            producers.emplace_back([&queue, t] {
                for (int i = 0; i < kPerThread; ++i)
                    queue.post(lvl::info, "producer", "{} {}", t, i);
            });
        }
        for (auto& producer : producers)
            producer.join();
    }  // the relay drains what is left before it stops
    std::size_t delivered = 0;
    std::string drop_report;
    std::vector<int> last_seen(kThreads, -1);
    for (const auto& line : capture.lines()) {
        if (line.target == "producer") {
            ++delivered;
            // Each producer's lines arrive in the order it posted them, once.
            const int t = std::stoi(line.text.substr(0, line.text.find(' ')));
            const int i = std::stoi(line.text.substr(line.text.find(' ') + 1));
            ASSERT_TRUE(t >= 0 && t < kThreads) << line.text;
            EXPECT_GT(i, last_seen[static_cast<std::size_t>(t)]) << line.text;
            last_seen[static_cast<std::size_t>(t)] = i;
        }
        if (line.target == "common::log") drop_report = line.text;
    }
    EXPECT_EQ(delivered + queue.dropped(), static_cast<std::size_t>(kThreads * kPerThread));
    if (queue.dropped() > 0) {
        EXPECT_NE(drop_report.find("log lines dropped"), std::string::npos);
    } else {
        EXPECT_TRUE(drop_report.empty()) << drop_report;
    }
}

TEST(RealtimeLog, RelayReportsOnlyNewDrops) {
    RealtimeLogQueue queue;
    test_support::LogCapture capture;
    for (std::size_t i = 0; i <= RealtimeLogQueue::kCapacity + 2; ++i)
        queue.post(lvl::info, "t", "{}", i);
    ASSERT_EQ(queue.dropped(), 3U);
    { RealtimeLogRelay relay(queue, 1h); }
    { RealtimeLogRelay relay(queue, 1h); }  // nothing new to report
    std::vector<std::string> reports;
    for (const auto& line : capture.lines()) {
        if (line.target == "common::log") reports.push_back(line.text);
    }
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports[0], "3 log lines dropped: the real-time log queue was full");
}

}  // namespace
}  // namespace common::log
