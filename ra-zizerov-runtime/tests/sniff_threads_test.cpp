/*
 * Tests the two thread bodies of the sniff command without MIDI hardware. Listener tests queue
 * messages in a channel, drop the sender so that the listener ends, and then read the shared
 * statistics table under its lock. Arrival times come from an injected clock, which makes gap
 * lengths exact and independent of scheduling. The stream test runs the sender on its own thread
 * against a sink that records and then fails, and stops it through an atomic flag.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "commands/sniff_threads.hpp"
#include "common_test_support/eventually.hpp"

namespace {

using bv_gateway::commands::PortStats;
using bv_gateway::commands::SniffStats;
using bv_gateway_runtime::midi::MidiIn;
using bv_gateway_runtime::midi::MidiInChannel;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Feeds messages that are taken at the given times (ms after the start) to
// one listener, and returns its entry.
std::optional<PortStats> listen(const std::vector<double>& arrivals_ms, std::size_t message_size = 2) {
    SniffStats stats("sniff stats");
    const Clock::time_point start{};
    // One more than the number of messages, so an empty list still asks for a capacity of 1.
    auto [sender, receiver] = MidiInChannel::make(arrivals_ms.size() + 1);
    for (std::size_t i = 0; i < arrivals_ms.size(); ++i) {
        Bytes message(message_size, 0x00);
        message[0] = 0xF1;
        // The index wraps for one-byte messages, where the counter replaces the status byte
        // instead of writing past the end. The mask keeps the counter within the 7 bits of a MIDI
        // data byte. A size of 0 is not allowed.
        message[1 % message_size] = static_cast<std::uint8_t>(i & 0x7F);
        sender.try_send(MidiIn{message, 0.0});
    }
    { auto closed = std::move(sender); }
    std::size_t taken = 0;
    // Runs on this thread and returns once the queue is drained, because the sender was destroyed
    // above. Each clock call uses up one arrival time, so the listener may ask for the time only
    // once per message taken.
    bv_gateway::commands::sniff_listener(std::move(receiver), stats, "In", start, [&] {
        return start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double, std::milli>(arrivals_ms[taken++]));
    });
    auto table = stats.lock();
    const auto found = table->find("In");
    if (found == table->end()) return std::nullopt;
    return found->second;
}

TEST(SniffListener, CountsKeepsTheFirstTwelveAndRecordsGapsOverSixtyMilliseconds) {
    std::vector<double> every_10ms;
    for (int i = 0; i < 20; ++i)
        every_10ms.push_back(5000.0 + i * 10.0);  // the first arrives late: no gap
    auto steady = listen(every_10ms);
    ASSERT_TRUE(steady);
    EXPECT_EQ(steady->message_count, 20u);
    EXPECT_EQ(steady->byte_count, 40u);
    ASSERT_EQ(steady->first_messages.size(), 12u);
    EXPECT_EQ(steady->first_messages[11], (Bytes{0xF1, 11}));
    EXPECT_TRUE(steady->gaps.empty());

    // The step from 0 to 60 ms is exactly at the limit and is not a gap. From 60 to 121 gives 61
    // ms, and from 121 to 1121.5 gives 1000.5 ms. A gap is stored as its end in seconds (0.121)
    // and its length in milliseconds.
    auto gaps = listen({0.0, 60.0, 121.0, 1121.5});
    ASSERT_TRUE(gaps);
    ASSERT_EQ(gaps->gaps.size(), 2u);
    EXPECT_DOUBLE_EQ(gaps->gaps[0].first, 0.121);
    EXPECT_NEAR(gaps->gaps[0].second, 61.0, 1e-6);
    EXPECT_NEAR(gaps->gaps[1].second, 1000.5, 1e-6);

    EXPECT_FALSE(listen({}));
}

TEST(SniffListener, KeepsAtMostFourHundredGapsAndCountsOn) {
    std::vector<double> sparse;
    for (int i = 0; i < 410; ++i)
        sparse.push_back(i * 100.0);
    auto stats = listen(sparse, 3);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->message_count, 410u);
    EXPECT_EQ(stats->byte_count, 1230u);
    EXPECT_EQ(stats->gaps.size(), 400u);
    // 410 arrivals make 409 gaps, of which the first 400 stay. The 400th ends at message index
    // 400, which is 40000 ms or 40.0 s after the start.
    EXPECT_DOUBLE_EQ(stats->gaps.back().first, 40.0);
}

TEST(SniffListener, ListenersOfOneNameShareTheirEntry) {
    SniffStats stats("sniff stats");
    std::vector<std::thread> listeners;
    std::vector<MidiInChannel::Sender> senders;
    for (int i = 0; i < 2; ++i) {
        auto [sender, receiver] = MidiInChannel::make(16);
        for (int j = 0; j < 5; ++j)
            sender.try_send(MidiIn{{0xF8}, 0.0});
        senders.push_back(std::move(sender));
        // The lambda is mutable so that the receiver can be moved out of its capture.
        listeners.emplace_back([receiver = std::move(receiver), &stats]() mutable {
            bv_gateway::commands::sniff_listener(std::move(receiver), stats, "Twin", Clock::now());
        });
    }
    // Closes both channels. Without this the listeners would keep waiting for messages and the
    // joins below would not return.
    senders.clear();
    for (auto& listener : listeners)
        listener.join();
    EXPECT_EQ(stats.lock()->at("Twin").message_count, 10u);
}

// The stream owns and destroys its sink, so the recorded messages are static and the counter
// belongs to the test; both can be read after the thread has ended.
class RecordingSink final : public bv_gateway_runtime::midi::MidiSink {
public:
    explicit RecordingSink(std::atomic<int>& sends) : sends_(sends) {}
    common::Status send(std::span<const std::uint8_t> message) override {
        // Recorded before the counter goes up, so a count of 10 means that ten messages are
        // already stored. The cap keeps the list small while the stream runs on.
        if (sent_.size() < 16) sent_.emplace_back(message.begin(), message.end());
        ++sends_;
        return common::Error("MIDI send failed: error sending MIDI message to port");
    }
    [[nodiscard]] const std::string& name() const override { return name_; }
    static inline std::vector<Bytes> sent_;

private:
    std::string name_ = "out";
    std::atomic<int>& sends_;
};

TEST(SniffTestStream, SendsTwentyFiveFpsQuarterFramesFromOneHourUntilStoppedDespiteErrors) {
    std::atomic<int> sends{0};
    std::atomic<bool> stop{false};
    std::thread stream(
        [&] { bv_gateway::commands::sniff_test_stream(std::make_unique<RecordingSink>(sends), stop); });
    const bool sent_ten =
        test_support::eventually([&] { return sends.load() >= 10; }, std::chrono::seconds(10));
    stop = true;
    stream.join();
    ASSERT_TRUE(sent_ten) << "the stream sent " << sends.load() << " messages";
    // The high nibble of each data byte is the piece number, the low nibble its value. Piece 6
    // carries hour 1 (0x61), and piece 7 carries the 25 fps code in bits 1 and 2 (0x72). Eight
    // pieces span two frames, so the next round starts at frame 2 with 0x02.
    const std::vector<Bytes> expected = {{0xF1, 0x00}, {0xF1, 0x10}, {0xF1, 0x20}, {0xF1, 0x30},
                                         {0xF1, 0x40}, {0xF1, 0x50}, {0xF1, 0x61}, {0xF1, 0x72},
                                         {0xF1, 0x02}, {0xF1, 0x10}};
    EXPECT_EQ(std::vector<Bytes>(RecordingSink::sent_.begin(), RecordingSink::sent_.begin() + 10), expected);
}

}  // namespace
