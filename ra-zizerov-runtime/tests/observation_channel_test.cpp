#include "bv_gateway_runtime/observation_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace bv_gateway_runtime {
namespace {

using IntChannel = ObservationChannel<int>;
using namespace std::chrono_literals;

// Runs `body` on its own thread and waits for it at most `limit`; a body
// that has not finished by then is reported and left running, so a lost
// wake-up fails the test instead of hanging it.
template <class Body>
bool finishes_within(std::chrono::seconds limit, Body body) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread worker([done, body = std::move(body)]() mutable {
        body();
        done->set_value();
    });
    if (finished.wait_for(limit) != std::future_status::ready) {
        worker.detach();
        return false;
    }
    worker.join();
    return true;
}

TEST(ObservationChannel, HoldsExactlyItsCapacityInOrderAcrossTheWrap) {
    struct Row {
        std::size_t requested;
        std::size_t holds;
    };
    const std::vector<Row> table = {{0, 1}, {1, 1}, {3, 3}, {4096, 4096}, {70000, 70000}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.requested);
        auto [sender, receiver] = IntChannel::make(row.requested);
        const int holds = static_cast<int>(row.holds);
        int accepted = 0;
        for (int i = 0; i <= holds; ++i)
            accepted += sender.try_send(i) ? 1 : 0;
        EXPECT_EQ(accepted, holds);
        // One taken out makes room for exactly one more, which comes out last.
        EXPECT_EQ(receiver.try_receive(), 0);
        EXPECT_TRUE(sender.try_send(holds));
        EXPECT_FALSE(sender.try_send(holds + 1));
        for (int expected = 1; expected <= holds; ++expected)
            ASSERT_EQ(receiver.try_receive(), expected);
        EXPECT_EQ(receiver.try_receive(), std::nullopt);
        EXPECT_FALSE(receiver.closed());
    }
}

TEST(ObservationChannel, ClosesOnlyOnceTheSenderIsGoneAndEverythingIsTaken) {
    // How the receiver drains what the departed sender left.
    enum class Drain { TryReceive, Receive, ReceiveFor };
    for (const auto drain : {Drain::TryReceive, Drain::Receive, Drain::ReceiveFor}) {
        SCOPED_TRACE(static_cast<int>(drain));
        auto [sender, receiver] = IntChannel::make(4);
        EXPECT_FALSE(receiver.closed());
        EXPECT_EQ(receiver.receive_for(5ms), std::nullopt) << "nothing yet, still open";
        EXPECT_FALSE(receiver.closed());
        ASSERT_TRUE(sender.try_send(7));
        ASSERT_TRUE(sender.try_send(8));
        { auto gone = std::move(sender); }
        EXPECT_FALSE(receiver.closed()) << "values are still waiting";
        std::vector<int> got;
        for (;;) {
            std::optional<int> value;
            if (drain == Drain::TryReceive) value = receiver.try_receive();
            if (drain == Drain::Receive) value = receiver.receive();
            if (drain == Drain::ReceiveFor) value = receiver.receive_for(10s);
            if (!value) break;
            got.push_back(*value);
        }
        EXPECT_EQ(got, (std::vector<int>{7, 8}));
        EXPECT_TRUE(receiver.closed());
        EXPECT_EQ(receiver.receive(), std::nullopt);
    }
}

TEST(ObservationChannel, ASenderLearnsWhenItsValueIsRefused) {
    {
        auto [sender, receiver] = IntChannel::make(2);
        { auto gone = std::move(receiver); }
        EXPECT_FALSE(sender.try_send(1));
    }
    {
        // A receiver replaced by another channel's leaves its old sender refused.
        auto [sender, receiver] = IntChannel::make(2);
        auto [other_sender, other_receiver] = IntChannel::make(2);
        receiver = std::move(other_receiver);
        EXPECT_FALSE(sender.try_send(1));
        EXPECT_TRUE(other_sender.try_send(2));
        EXPECT_EQ(receiver.try_receive(), 2);
    }
    {
        // A moved-from end does nothing harmful.
        auto [sender, receiver] = IntChannel::make(2);
        auto kept_sender = std::move(sender);
        auto kept_receiver = std::move(receiver);
        EXPECT_FALSE(sender.try_send(1));  // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(receiver.try_receive(), std::nullopt);
        EXPECT_EQ(receiver.receive(), std::nullopt);
        EXPECT_TRUE(receiver.closed());
        EXPECT_TRUE(kept_sender.try_send(3));
        EXPECT_EQ(kept_receiver.try_receive(), 3);
        // Moving a sender onto a live one closes the one it replaces.
        auto [next_sender, next_receiver] = IntChannel::make(2);
        next_sender = std::move(kept_sender);
        EXPECT_TRUE(next_receiver.closed());
        EXPECT_TRUE(next_sender.try_send(4));
        EXPECT_EQ(kept_receiver.try_receive(), 4);
    }
}

TEST(ObservationChannel, MovesValuesThatOwnMemoryAndReleasesWhatIsLeft) {
    auto tracked = std::make_shared<int>(0);
    {
        auto [sender, receiver] = ObservationChannel<std::unique_ptr<std::shared_ptr<int>>>::make(4);
        EXPECT_TRUE(sender.try_send(std::make_unique<std::shared_ptr<int>>(tracked)));
        EXPECT_TRUE(sender.try_send(std::make_unique<std::shared_ptr<int>>(tracked)));
        EXPECT_EQ(tracked.use_count(), 3);
        auto first = receiver.try_receive();
        ASSERT_TRUE(first && *first);
        EXPECT_EQ(**first, tracked);
    }
    EXPECT_EQ(tracked.use_count(), 1) << "a value left in the channel is destroyed with it";

    auto [sender, receiver] = ObservationChannel<std::vector<std::uint8_t>>::make(1);
    EXPECT_TRUE(sender.try_send({0xF0, 0x7F, 0xF7}));
    EXPECT_EQ(receiver.receive(), (std::vector<std::uint8_t>{0xF0, 0x7F, 0xF7}));
}

// The sender retries every refusal; the receiver must get every value, in
// order, through each way of receiving, and then see the end.
TEST(ObservationChannel, StressEveryValueArrivesInOrderAndTheEndIsSeen) {
    enum class Way { Receive, ReceiveFor, TryReceive };
    struct Row {
        Way way;
        int values;  // fewer for receive_for, which sleeps a millisecond when it finds nothing
    };
    const std::vector<Row> table = {{Way::Receive, 50000}, {Way::ReceiveFor, 3000}, {Way::TryReceive, 50000}};
    for (const auto& row : table) {
        const Way way = row.way;
        const int values = row.values;
        for (const std::size_t capacity : {std::size_t{1}, std::size_t{64}}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(way) << " capacity " << capacity);
            auto [sender, receiver] = IntChannel::make(capacity);
            auto got = std::make_shared<std::vector<int>>();
            auto shared_receiver = std::make_shared<IntChannel::Receiver>(std::move(receiver));
            std::thread producer([sender = std::move(sender), values]() mutable {
                const auto give_up = std::chrono::steady_clock::now() + 60s;
                for (int i = 0; i < values; ++i) {
                    while (!sender.try_send(i)) {
                        if (std::chrono::steady_clock::now() > give_up) return;
                        std::this_thread::yield();
                    }
                }
            });
            const bool finished = finishes_within(60s, [shared_receiver, got, way] {
                for (;;) {
                    std::optional<int> value;
                    if (way == Way::Receive) value = shared_receiver->receive();
                    if (way == Way::ReceiveFor) value = shared_receiver->receive_for(1s);
                    if (way == Way::TryReceive) {
                        value = shared_receiver->try_receive();
                        if (!value && !shared_receiver->closed()) {
                            std::this_thread::yield();
                            continue;
                        }
                    }
                    if (!value) {
                        if (way == Way::ReceiveFor && !shared_receiver->closed()) continue;
                        return;
                    }
                    got->push_back(*value);
                }
            });
            producer.join();
            ASSERT_TRUE(finished) << "the receiver never saw the end";
            ASSERT_EQ(got->size(), static_cast<std::size_t>(values));
            for (int i = 0; i < values; ++i)
                ASSERT_EQ((*got)[i], i);
        }
    }
}

// The sender never retries, as a real-time callback does: what was accepted
// arrives, in order, and nothing else.
TEST(ObservationChannel, StressASenderThatNeverWaitsLosesOnlyWhatWasRefused) {
    constexpr int kValues = 200000;
    auto [sender, receiver] = IntChannel::make(16);
    auto accepted = std::make_shared<std::vector<int>>();
    std::thread producer([sender = std::move(sender), accepted]() mutable {
        for (int i = 0; i < kValues; ++i) {
            if (sender.try_send(i)) accepted->push_back(i);
            if (i % 64 == 0) std::this_thread::yield();
        }
    });
    std::vector<int> got;
    while (auto value = receiver.receive_for(30s))
        got.push_back(*value);
    producer.join();
    EXPECT_TRUE(receiver.closed());
    EXPECT_EQ(got, *accepted);
    EXPECT_GT(got.size(), 0u);
}

// Many short channels: the sender's last value and its departure race the
// receiver going to sleep. A lost wake-up or a lost last value shows here.
TEST(ObservationChannel, StressTheLastValueAndTheDepartureAreNeverLost) {
    constexpr int kRounds = 2000;
    for (int round = 0; round < kRounds; ++round) {
        auto [sender, receiver] = IntChannel::make(2);
        auto shared_receiver = std::make_shared<IntChannel::Receiver>(std::move(receiver));
        auto got = std::make_shared<std::vector<int>>();
        std::thread producer([sender = std::move(sender), round]() mutable {
            EXPECT_TRUE(sender.try_send(round));
            if (round % 2 == 0) std::this_thread::yield();
        });
        const bool finished = finishes_within(30s, [shared_receiver, got] {
            while (auto value = shared_receiver->receive())
                got->push_back(*value);
        });
        producer.join();
        ASSERT_TRUE(finished) << "round " << round;
        ASSERT_EQ(*got, std::vector<int>{round});
    }
}

// What the sender vouches for, read before the values waiting are taken,
// covers only values already there: every value stamped at or before the
// instant read is among those taken next. The spans it did not hear are
// never read half written, newest kept, and the instant never moves back.
TEST(ObservationChannel, StressWhatTheSenderVouchesForIsAlreadyInTheChannel) {
    constexpr int kValues = 200000;
    auto [sender, receiver] = ObservationChannel<double>::make(4096);
    std::atomic<bool> done{false};
    std::thread producer([sender = std::move(sender), &done]() mutable {
        for (int i = 1; i <= kValues; ++i) {
            const auto stamp = static_cast<double>(i);
            while (!sender.try_send(stamp))
                std::this_thread::yield();
            sender.heard_through(stamp, stamp);
            // A span one long, so that one read half written shows.
            if (i % 100 == 0) sender.unheard(stamp, stamp + 1.0);
        }
        done.store(true);
    });
    double taken = 0.0;
    double through = 0.0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (taken < kValues && std::chrono::steady_clock::now() < deadline) {
        const Hearing hearing = receiver.hearing();
        if (hearing.through_ms) {
            ASSERT_GE(*hearing.through_ms, through);
            through = *hearing.through_ms;
        }
        for (std::size_t i = 0; i < hearing.unheard_count; ++i) {
            ASSERT_EQ(hearing.unheard[i].to_ms - hearing.unheard[i].from_ms, 1.0);
            if (i > 0) {
                ASSERT_GT(hearing.unheard[i].from_ms, hearing.unheard[i - 1].from_ms);
            }
        }
        while (auto value = receiver.try_receive())
            taken = *value;
        ASSERT_GE(taken, through) << "a value vouched for was not in the channel";
    }
    producer.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(taken, static_cast<double>(kValues));
    const Hearing last = receiver.hearing();
    EXPECT_EQ(last.unheard_count, Hearing::kKeptUnheard);
    EXPECT_EQ(last.unheard_noted, static_cast<std::uint64_t>(kValues / 100));
    EXPECT_EQ(last.unheard[Hearing::kKeptUnheard - 1].from_ms, static_cast<double>(kValues));
}

TEST(Hearing, UnheardTimeWithinASpanAndDatesInALongOne) {
    Hearing hearing;
    hearing.unheard_count = 2;
    hearing.unheard[0] = {100.0, 110.0};
    hearing.unheard[1] = {200.0, 260.0};
    EXPECT_EQ(hearing.unheard_within(0.0, 1000.0), 70.0);
    EXPECT_EQ(hearing.unheard_within(105.0, 230.0), 35.0);
    EXPECT_EQ(hearing.unheard_within(300.0, 200.0), 0.0);
    EXPECT_FALSE(hearing.unheard_at(105.0, 25.0)) << "a short span dates nothing late";
    EXPECT_TRUE(hearing.unheard_at(230.0, 25.0));
    EXPECT_FALSE(hearing.unheard_at(261.0, 25.0));
}

}  // namespace
}  // namespace bv_gateway_runtime
