/*
 * Checks the arithmetic on the four timestamps of a ping and the filtering of a round of pings. t1
 * and t4 are the client's send and receive times, t2 and t3 the service's. Round trip and offset
 * are optional values that become empty on 64-bit overflow, and sanitize relies on the same limits
 * to decide which exchanges stay in a round.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "bvtime_sync/transport/round.hpp"

namespace bvtime_sync {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

RawExchange exchange(std::int64_t t1, std::int64_t t2, std::int64_t t3, std::int64_t t4) {
    return RawExchange{.t1 = t1, .t2 = t2, .t3 = t3, .t4 = t4, .region = {'f', 'r', 'a'}};
}

TEST(RawExchange, KeepsTheReplyAndTheReceptionTime) {
    const bvtime_protocol::Reply reply{.t1_echo = -5, .t2 = 7, .t3 = 9, .region = {1, 2, 3}};
    EXPECT_EQ(RawExchange::from_reply(reply, 11),
              (RawExchange{.t1 = -5, .t2 = 7, .t3 = 9, .t4 = 11, .region = {1, 2, 3}}));

    // Service times beyond the signed range are kept bit for bit.
    const bvtime_protocol::Reply huge{
        .t1_echo = 0, .t2 = std::numeric_limits<std::uint64_t>::max(), .t3 = std::uint64_t{1} << 63};
    const auto e = RawExchange::from_reply(huge, 0);
    // The unsigned values are reinterpreted, not clamped: 2^64 - 1 becomes -1 and 2^63 becomes the
    // smallest signed value.
    EXPECT_EQ(e.t2, -1);
    EXPECT_EQ(e.t3, kMin);
}

TEST(RawExchange, RoundTripAndOffsetFollowTheFourTimestamps) {
    struct Case {
        RawExchange e;
        std::optional<std::int64_t> rtt;
        std::optional<std::int64_t> offset;
    };
    // The round trip is (t4 - t1) - (t3 - t2), in the first case 10 ms - 2 ms = 8 ms. The offset
    // is ((t2 + t3) - (t1 + t4)) / 2, there (2,010,000,000 - 10,000,000) / 2 = 1 s. The order of
    // the sums matters near the limits: with t1 = kMax and t4 = 1 the sum t1 + t4 already
    // overflows, so there is no offset although the round trip exists.
    const Case cases[] = {
        // 10 ms out, 2 ms in the service, service 1 s ahead.
        {exchange(0, 1'004'000'000, 1'006'000'000, 10'000'000), 8'000'000, 1'000'000'000},
        {exchange(100, 100, 100, 100), 0, 0},
        // Service behind the client.
        {exchange(1000, 500, 500, 1000), 0, -500},
        // The halving truncates toward zero both ways.
        {exchange(0, 1, 2, 0), -1, 1},
        {exchange(0, 0, 0, 3), 3, -1},
        // Realistic epoch times leave plenty of room.
        {exchange(1'765'000'000'000'000'000, 1'765'000'000'500'000'000, 1'765'000'000'500'000'100,
                  1'765'000'000'000'001'000),
         900, 499'999'550},
        // Sums that leave the 64-bit range have no value.
        {exchange(0, kMax, kMax, 0), 0, std::nullopt},
        {exchange(kMax, 0, 0, 1), 1 - kMax, std::nullopt},
        {exchange(kMin, 0, 0, 0), std::nullopt, std::nullopt},
        {exchange(0, kMin, 0, 0), std::nullopt, kMin / 2},
        {exchange(kMax, 0, 0, kMin), std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.e.t1 << " " << c.e.t2 << " " << c.e.t3 << " " << c.e.t4);
        EXPECT_EQ(c.e.rtt_ns(), c.rtt);
        EXPECT_EQ(c.e.offset_ns(), c.offset);
    }
}

TEST(PingRoundResult, SanitizeDropsImpossibleExchangesAndCountsThemAsFailed) {
    struct Case {
        const char* what;
        RawExchange e;
        bool kept;
    };
    // An exchange stays if its service interval and round trip are not negative and both results
    // can be computed. A service time of 1000 within 1000 leaves a round trip of 0 and is kept;
    // 1501 - 500 = 1001 leaves -1 and is dropped. The last two cases have small positive round
    // trips, and it is the offset sums that rule them out.
    const Case cases[] = {
        {"ordinary", exchange(0, 500, 600, 1000), true},
        {"service answered in no time", exchange(0, 500, 500, 1000), true},
        {"round trip exactly the service time", exchange(0, 500, 1500, 1000), true},
        {"service answered before it received", exchange(0, 600, 500, 1000), false},
        {"round trip shorter than the service time", exchange(0, 500, 1501, 1000), false},
        {"reply before the request", exchange(1000, 0, 0, 0), false},
        {"service interval overflows", exchange(0, kMin, kMax, kMax), false},
        {"round trip overflows", exchange(kMin, 0, 0, kMax), false},
        {"offset sums overflow", exchange(kMax - 10, kMax - 5, kMax - 4, kMax), false},
        {"local sum overflows", exchange(kMax / 2 + 1, 0, 0, kMax / 2 + 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Non-zero starting counts show that sanitize adds to failed and leaves timed_out alone.
        PingRoundResult round{.exchanges = {c.e}, .failed = 2, .timed_out = 3};
        const auto removed = round.sanitize();
        EXPECT_EQ(removed, c.kept ? 0u : 1u);
        EXPECT_EQ(round.exchanges.size(), c.kept ? 1u : 0u);
        EXPECT_EQ(round.failed, c.kept ? 2u : 3u);
        EXPECT_EQ(round.timed_out, 3u);
        if (c.kept) {
            // Code that runs after sanitize can rely on both values being present.
            EXPECT_TRUE(round.exchanges[0].rtt_ns().has_value());
            EXPECT_TRUE(round.exchanges[0].offset_ns().has_value());
        }
    }
}

TEST(PingRoundResult, SanitizeKeepsTheOrderOfWhatRemains) {
    const auto a = exchange(0, 10, 11, 30);
    const auto b = exchange(1, 10, 11, 31);
    const auto c = exchange(2, 10, 11, 32);
    const auto bad = exchange(0, 11, 10, 30);
    // Four of the seven go: bad three times, and the one whose reply time lies before its request.
    PingRoundResult round{.exchanges = {bad, a, bad, b, exchange(kMax, 0, 0, 0), c, bad}};
    EXPECT_EQ(round.sanitize(), 4u);
    EXPECT_EQ(round.exchanges, (std::vector<RawExchange>{a, b, c}));
    EXPECT_EQ(round.failed, 4u);

    // A second pass finds nothing more and must not count the dropped ones again.
    EXPECT_EQ(round.sanitize(), 0u);
    EXPECT_EQ(round.failed, 4u);

    PingRoundResult empty;
    EXPECT_EQ(empty.sanitize(), 0u);
    EXPECT_EQ(empty.failed, 0u);

    // The failure count stays at its maximum instead of wrapping to 0.
    PingRoundResult full{.exchanges = {bad}, .failed = std::numeric_limits<std::uint64_t>::max()};
    EXPECT_EQ(full.sanitize(), 1u);
    EXPECT_EQ(full.failed, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace bvtime_sync
