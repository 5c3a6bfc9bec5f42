// What a JACK input's process cycles queue and its hand-over passes on,
// driven with times of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "midi/jack_input_cycle.hpp"

namespace bv_gateway_runtime::midi::port_layer {
namespace {

constexpr std::uint64_t kPeriod = 5'333;  // 256 frames at 48 kHz, in microseconds

// What the hand-over passed on, in order.
struct Recorder final : InputReceiver {
    struct Event {
        std::string kind;
        double a = 0.0;
        double b = 0.0;
    };
    [[nodiscard]] std::optional<double> now_ms() const override { return 0.0; }
    void message(std::span<const std::uint8_t> bytes, double at_ms) override {
        events.push_back({"message", at_ms, static_cast<double>(bytes.front())});
    }
    void heard(double through_ms, double looked_ms) override {
        events.push_back({"heard", through_ms, looked_ms});
    }
    void unheard(double from_ms, double to_ms) override { events.push_back({"unheard", from_ms, to_ms}); }
    std::vector<Event> events;
};

// Cycles of one input, each carrying what the test gives it, and its hand-over.
class Input {
public:
    explicit Input(std::size_t queue_bytes = 1 << 16) : queue_(queue_bytes), cycles_(queue_) {}

    // A cycle that wakes at `woke` and carries messages at these offsets; it
    // ends 100 us after it woke.
    bool cycle(std::uint64_t woke, const std::vector<std::uint64_t>& offsets = {}, std::uint32_t frame = 0) {
        cycles_.begin(woke, kPeriod);
        for (const auto offset : offsets) {
            const std::uint8_t byte = 0xF1;
            cycles_.message(woke + offset, std::span<const std::uint8_t>(&byte, 1));
        }
        return cycles_.end(woke + 100, frame);
    }
    // The hand-over looks at `looked_ms`, with the receiver's clock 1000 ms
    // ahead of JACK's.
    void hand_over(double looked_ms) {
        port_layer::hand_over(queue_, ClockPair{1000.0}, looked_ms, recorder, scratch_);
    }
    [[nodiscard]] std::optional<std::uint32_t> taken_frame() const { return cycles_.taken_frame(); }

    Recorder recorder;

private:
    ByteRing queue_;
    IncomingCycles cycles_;
    std::vector<std::uint8_t> scratch_;
};

TEST(JackInputCycles, MessagesAreDatedByTheirCycleAndEachCycleVouchesToItsEnd) {
    Input input;
    EXPECT_TRUE(input.cycle(1'000'000, {0, 2'000}, 7));
    input.hand_over(1e9);
    const auto& events = input.recorder.events;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, "message");
    EXPECT_DOUBLE_EQ(events[0].a, 2000.0);
    EXPECT_DOUBLE_EQ(events[1].a, 2002.0);
    EXPECT_EQ(events[2].kind, "heard");
    EXPECT_DOUBLE_EQ(events[2].a, 2000.1);
    // Never past the look itself.
    input.cycle(1'000'000 + 3 * kPeriod, {0});
    input.hand_over(2001.0);
    EXPECT_DOUBLE_EQ(input.recorder.events.back().a, 2001.0);
}

// A cycle that carries nothing vouches only now and then, and wakes the
// hand-over only when it queued something.
TEST(JackInputCycles, QuietCyclesVouchOnlyNowAndThen) {
    Input input;
    int vouches = 0;
    double last_vouch = 0.0;
    double longest_apart = 0.0;
    for (int k = 0; k < 200; ++k) {
        const bool woke = input.cycle(1'000'000 + k * kPeriod);
        input.hand_over(1e9);
        const bool heard = !input.recorder.events.empty() && input.recorder.events.back().kind == "heard";
        EXPECT_EQ(woke, heard) << k;
        if (heard) {
            if (vouches > 0)
                longest_apart = std::max(longest_apart, input.recorder.events.back().a - last_vouch);
            last_vouch = input.recorder.events.back().a;
            ++vouches;
        }
        input.recorder.events.clear();
    }
    EXPECT_LT(vouches, 200);
    EXPECT_LE(longest_apart, static_cast<double>(kVouchEveryUsecs + kPeriod) / 1000.0);
    // Every cycle, quiet or not, tells the frame it ended at.
    input.cycle(1'000'000 + 200 * kPeriod, {}, 200);
    input.cycle(1'000'000 + 201 * kPeriod, {}, 201);
    EXPECT_EQ(input.taken_frame(), 201u);
}

// A cycle that comes late after the one before did not look at the source
// meanwhile: the span, taking in the late cycle whose messages may be the
// span's backlog, is passed on before its messages. Late by less than half a
// period it is only jitter.
TEST(JackInputCycles, ALateCycleFollowsASpanNotHeard) {
    struct Row {
        std::uint64_t late_by;
        bool unheard;
    };
    for (const Row row : {Row{kPeriod / 3, false}, Row{kPeriod, true}, Row{100'000, true}}) {
        SCOPED_TRACE(row.late_by);
        Input input;
        input.cycle(1'000'000);
        const std::uint64_t woke = 1'000'000 + kPeriod + row.late_by;
        input.cycle(woke, {0});
        input.hand_over(1e9);
        const auto& events = input.recorder.events;
        ASSERT_GE(events.size(), 3u);
        if (!row.unheard) {
            EXPECT_EQ(events[1].kind, "message");
            continue;
        }
        EXPECT_EQ(events[1].kind, "unheard");
        EXPECT_DOUBLE_EQ(events[1].a, 1000.0 + (1'000'000 + kPeriod) / 1000.0);
        EXPECT_DOUBLE_EQ(events[1].b, 1000.0 + static_cast<double>(woke + kPeriod) / 1000.0);
        EXPECT_EQ(events[2].kind, "message");
    }
}

// Messages that do not fit are lost: the cycle then vouches for nothing past
// them, and tells no frame as taken, until their span is passed on, as soon
// as there is room.
TEST(JackInputCycles, MessagesLostToAFullQueueAreASpanNotHeard) {
    Input input(sizeof(IncomingRecord) * 3 + 1);
    input.cycle(1'000'000, {0, 10, 20}, 1);  // two fit, the rest and the vouch do not
    EXPECT_EQ(input.taken_frame(), std::nullopt);
    input.cycle(1'000'000 + kPeriod, {}, 2);  // no room yet: nothing
    EXPECT_EQ(input.taken_frame(), std::nullopt);
    input.hand_over(1e9);
    std::vector<std::string> kinds;
    for (const auto& event : input.recorder.events)
        kinds.push_back(event.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"message", "message"}));
    input.recorder.events.clear();
    input.cycle(1'000'000 + 2 * kPeriod, {}, 3);
    EXPECT_EQ(input.taken_frame(), 3u);
    input.hand_over(1e9);
    ASSERT_EQ(input.recorder.events.size(), 2u);
    EXPECT_EQ(input.recorder.events[0].kind, "unheard");
    EXPECT_DOUBLE_EQ(input.recorder.events[0].a, 2000.0);
    EXPECT_EQ(input.recorder.events[1].kind, "heard");
}

// Whatever the cycles' timing, nothing is handed over dated before an instant
// already vouched for, outside a span passed on as not heard.
TEST(JackInputCycles, NothingComesDatedBeforeWhatWasVouchedFor) {
    Input input;
    std::uint64_t woke = 1'000'000;
    for (int k = 0; k < 2000; ++k) {
        // Late now and then by up to 30 periods, early by up to a fifth of one.
        const std::uint64_t step = k % 97 == 0 ? 30 * kPeriod : k % 7 == 0 ? kPeriod * 4 / 5 : kPeriod;
        woke += step;
        input.cycle(woke, {0, kPeriod / 2, kPeriod - 1});
        if (k % 5 == 0) input.hand_over(1e9);
    }
    input.hand_over(1e9);
    double vouched = 0.0;
    double unheard_to = 0.0;
    for (const auto& event : input.recorder.events) {
        if (event.kind == "heard") vouched = std::max(vouched, event.a);
        if (event.kind == "unheard") unheard_to = std::max(unheard_to, event.b);
        if (event.kind == "message" && event.a <= unheard_to) continue;
        if (event.kind == "message") {
            EXPECT_GE(event.a, vouched);
        }
    }
}

// Only a server whose frame counter stood still for the stall time, and whose
// last frame the input's own cycle took in, counts as silent up to now.
TEST(JackInputCycles, OnlyAServerThatRunsNoCyclesIsVouchedForUpToNow) {
    struct Row {
        std::optional<std::uint32_t> taken_frame;
        std::uint64_t still_for;
        bool stalled;
    };
    const std::vector<Row> table = {
        {42, kStallAfterUsecs - 1, false},  // not yet stalled
        {42, kStallAfterUsecs, true},       // stalled, its last cycle taken in
        {41, kStallAfterUsecs * 3, false},  // its last cycle was not taken in: the input is late
        {std::nullopt, kStallAfterUsecs, false},
    };
    for (const auto& row : table) {
        ServerFrames server;
        EXPECT_FALSE(server.stalled_at(42, 1'000'000, row.taken_frame));
        EXPECT_EQ(server.stalled_at(42, 1'000'000 + row.still_for, row.taken_frame), row.stalled)
            << row.still_for;
    }
    // A frame that moves starts the count again.
    ServerFrames server;
    server.stalled_at(42, 1'000'000, 42);
    EXPECT_FALSE(server.stalled_at(43, 1'000'000 + kStallAfterUsecs, 43));
    EXPECT_TRUE(server.stalled_at(43, 1'000'000 + 2 * kStallAfterUsecs, 43));
}

}  // namespace
}  // namespace bv_gateway_runtime::midi::port_layer
