#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sync_test_support/edge_server.hpp"
#include "sync_test_support/run_bounded.hpp"
#include "sync_test_support/ws_session.hpp"
#include "sync_test_support/ws_time_peer.hpp"

namespace bvtime_sync {
namespace {

using namespace std::chrono_literals;
using test_support::Burst;
using test_support::connect_and_ping;
using test_support::EdgeServer;
using test_support::run_bounded;
using test_support::Session;
using test_support::WsTimePeer;

struct Counts {
    std::size_t exchanges;
    std::uint64_t failed;
    std::uint64_t timed_out;
    friend bool operator==(const Counts&, const Counts&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Counts& c) {
        return os << "{exchanges " << c.exchanges << ", failed " << c.failed << ", timed out " << c.timed_out
                  << "}";
    }
};

Counts counts(const PingRoundResult& result) {
    return {result.exchanges.size(), result.failed, result.timed_out};
}

Session run_session(const std::string& url, std::vector<Burst> bursts) {
    auto session = run_bounded(connect_and_ping(url, std::move(bursts)), 30s);
    if (!session) return {};
    EXPECT_EQ(session->connect_error, "");
    EXPECT_EQ(session->kind, TransportKind::WebSocket);
    return *session;
}

// Every exchange answers a ping of its own burst, in time order.
void expect_well_formed(const PingRoundResult& result, const std::string& region) {
    std::set<std::int64_t> t1s;
    for (const auto& exchange : result.exchanges) {
        EXPECT_TRUE(t1s.insert(exchange.t1).second) << "two exchanges for one ping";
        EXPECT_LE(exchange.t1, exchange.t4);
        EXPECT_EQ(std::string(exchange.region.begin(), exchange.region.end()), region);
    }
}

TEST(WsPing, CountsEveryPingUnderEachServerKnob) {
    struct Case {
        const char* name;
        nlohmann::json knobs;
        Burst burst;
        Counts expected;
    };
    const Case cases[] = {
        {"clean", nlohmann::json::object(), {5, 2000ms}, {5, 0, 0}},
        {"every second reply lost", {{"drop_every", 2}}, {4, 300ms}, {2, 0, 2}},
        {"every reply twice", {{"duplicate", true}}, {3, 2000ms}, {3, 0, 0}},
        // A malformed reply uses up no ping: the burst still waits for it.
        {"every reply malformed", {{"malformed_every", 1}}, {3, 300ms}, {0, 3, 3}},
        {"every second reply malformed", {{"malformed_every", 2}}, {4, 300ms}, {2, 2, 2}},
        {"a reply to no ping first", {{"stale_before", true}}, {3, 2000ms}, {3, 0, 0}},
        {"40-byte replies", {{"extra_bytes", 12}}, {2, 2000ms}, {2, 0, 0}},
        {"a text message first", {{"text_before", true}}, {2, 2000ms}, {2, 2, 0}},
        // A message far beyond any reply's size ends the connection.
        {"oversized replies", {{"extra_bytes", 70000}}, {2, 2000ms}, {0, 2, 0}},
        {"no pings", nlohmann::json::object(), {0, 2000ms}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsTimePeer peer(c.knobs);
        const Session session = run_session(peer.url(), {c.burst});
        ASSERT_EQ(session.bursts.size(), 1U);
        EXPECT_EQ(counts(session.bursts[0]), c.expected);
        expect_well_formed(session.bursts[0], "TST");
    }
}

TEST(WsPing, RepliesArrivingAfterTheirBurstNeverCountInALaterOne) {
    // Pings 1 and 2 are answered 300 ms late, after their 100 ms burst gave up.
    struct Case {
        const char* name;
        std::vector<int> delays_ms;
        Burst second;
    };
    const Case cases[] = {
        // The late replies are waiting when the next burst starts: discarded.
        {"already in", {300, 300}, {2, 2000ms, 500ms}},
        // They arrive while the next burst waits for its own slow replies: unmatched.
        {"arriving during the next burst", {300, 300, 250, 250}, {2, 2000ms, 0ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsTimePeer peer(nlohmann::json{{"delays_ms", c.delays_ms}});
        const Session session = run_session(peer.url(), {{2, 100ms}, c.second});
        ASSERT_EQ(session.bursts.size(), 2U);
        EXPECT_EQ(counts(session.bursts[0]), (Counts{0, 0, 2}));
        EXPECT_EQ(counts(session.bursts[1]), (Counts{2, 0, 0}));
    }
}

TEST(WsPing, ControlFramesAndTextCountAsFailedWhileTheBurstGoesOn) {
    struct Case {
        EdgeServer::Behaviour behaviour;
        const char* name;
    };
    const Case cases[] = {
        {EdgeServer::Behaviour::TextBeforeReply, "text"},
        {EdgeServer::Behaviour::PingBeforeReply, "ping frames"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EdgeServer server(c.behaviour);
        const Session session = run_session(server.url(), {{2, 2000ms}, {3, 2000ms}});
        ASSERT_EQ(session.bursts.size(), 2U);
        EXPECT_EQ(counts(session.bursts[0]), (Counts{2, 2, 0}));
        EXPECT_EQ(counts(session.bursts[1]), (Counts{3, 3, 0}));
        expect_well_formed(session.bursts[1], "EDG");
    }
}

TEST(WsPing, AClosedConnectionFailsItsPingsWithoutWaiting) {
    // Python's server closes after answering the first of three pings; Beast's
    // closes after one reply, before the next burst.
    WsTimePeer python(nlohmann::json{{"close_after", 1}});
    const Session closing = run_session(python.url(), {{3, 5000ms}, {2, 5000ms}});
    ASSERT_EQ(closing.bursts.size(), 2U);
    // The close notice counts once, then the two unanswered pings.
    EXPECT_EQ(counts(closing.bursts[0]), (Counts{1, 3, 0}));
    EXPECT_EQ(counts(closing.bursts[1]), (Counts{0, 2, 0}));

    EdgeServer beast(EdgeServer::Behaviour::CloseAfterFirstReply);
    const Session closed = run_session(beast.url(), {{1, 5000ms}, {2, 5000ms, 200ms}});
    ASSERT_EQ(closed.bursts.size(), 2U);
    EXPECT_EQ(counts(closed.bursts[0]), (Counts{1, 0, 0}));
    EXPECT_EQ(counts(closed.bursts[1]), (Counts{0, 2, 0}));
}

TEST(WsPing, AStuckSendFailsTheBurstInsteadOfHangingIt) {
    // The server stops reading: the client's sends block once the socket
    // buffers are full. The burst gives up at its timeout, closes the stream,
    // and every ping of it and of the next burst counts as failed.
    EdgeServer server(EdgeServer::Behaviour::StopReading);
    constexpr std::uint64_t kMany = 5'000'000;
    // Long enough for a sanitizer build to fill the buffers before the deadline.
    const Session session = run_session(server.url(), {{kMany, 1500ms}, {2, 5000ms}});
    ASSERT_EQ(session.bursts.size(), 2U);
    EXPECT_EQ(counts(session.bursts[0]), (Counts{0, kMany, 0}));
    EXPECT_EQ(counts(session.bursts[1]), (Counts{0, 2, 0}));
}

TEST(WsPing, ACancelledBurstEndsItsWaitAndLeavesTheConnectionUsable) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The first two pings get no reply; later ones are answered.
    WsTimePeer peer(nlohmann::json{{"delays_ms", {60000, 60000}}});
    auto cancel_then_ping = [](std::string url) -> boost::asio::awaitable<Session> {
        Session session;
        auto connected = co_await connect_ws(std::move(url), 5000ms);
        if (!connected) {
            session.connect_error = connected.error().to_string();
            co_return session;
        }
        ActiveTransport transport = std::move(*connected);
        session.kind = transport.kind();
        boost::asio::steady_timer give_up(co_await boost::asio::this_coro::executor, 200ms);
        auto waiting = transport.ping_parallel(2, 30s);
        auto giving_up = give_up.async_wait(boost::asio::use_awaitable);
        const auto winner = co_await (std::move(waiting) || std::move(giving_up));
        EXPECT_EQ(winner.index(), 1U);
        session.bursts.push_back(co_await transport.ping_parallel(2, 2000ms));
        co_return session;
    };
    const auto session = run_bounded(cancel_then_ping(peer.url()), 20s);
    ASSERT_TRUE(session);
    ASSERT_EQ(session->connect_error, "");
    ASSERT_EQ(session->bursts.size(), 1U);
    EXPECT_EQ(counts(session->bursts[0]), (Counts{2, 0, 0}));
}

TEST(WsPing, DroppingTheTransportClosesTheConnection) {
    EdgeServer server(EdgeServer::Behaviour::Answer);
    // The executor keeps running after the drop, as the engine's does.
    auto drop_then_watch = [&server]() -> boost::asio::awaitable<bool> {
        {
            auto connected = co_await connect_ws(server.url(), 5000ms);
            EXPECT_TRUE(connected);
        }
        boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
        for (int i = 0; i < 500; ++i) {
            if (server.wait_for_client_closes(1, 0ms)) co_return true;
            poll.expires_after(10ms);
            co_await poll.async_wait(boost::asio::use_awaitable);
        }
        co_return false;
    };
    const auto closed = run_bounded(drop_then_watch());
    ASSERT_TRUE(closed);
    EXPECT_TRUE(*closed);
}

// The error of one offset estimate: the estimate minus the true offset. Both
// clocks are this host's realtime clock, so the true offset lies within half
// the round trip of every estimate.
std::vector<std::pair<std::int64_t, std::int64_t>> rtt_and_offset_error(const Session& session,
                                                                        std::int64_t true_offset_ns) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& burst : session.bursts) {
        for (const auto& exchange : burst.exchanges) {
            const auto rtt = exchange.rtt_ns();
            const auto offset = exchange.offset_ns();
            EXPECT_TRUE(rtt && offset);
            if (!rtt || !offset) continue;
            const std::int64_t error = *offset - true_offset_ns;
            EXPECT_LE(std::abs(error), *rtt / 2 + 1) << "rtt " << *rtt;
            out.emplace_back(*rtt, error);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(WsPing, OffsetOfAServerClockAheadByAKnownAmount) {
    constexpr std::int64_t kOffsetNs = 1'234'567'890;
    WsTimePeer python(nlohmann::json{{"offset_ns", kOffsetNs}});
    EdgeServer beast(EdgeServer::Behaviour::Answer);
    struct Case {
        const char* name;
        std::string url;
        std::int64_t true_offset_ns;
    };
    const Case cases[] = {
        {"python3-websockets, clock ahead", python.url(), kOffsetNs},
        {"Beast, same clock", beast.url(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Session session = run_session(c.url, std::vector<Burst>(20, Burst{5, 2000ms, 20ms}));
        const auto measured = rtt_and_offset_error(session, c.true_offset_ns);
        ASSERT_GE(measured.size(), 90U);
        std::vector<std::int64_t> errors;
        for (const auto& [rtt, error] : measured)
            errors.push_back(std::abs(error));
        std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
        std::cout << "[ offset ] " << c.name << ": " << measured.size() << " exchanges, min rtt "
                  << measured.front().first << " ns with offset error " << measured.front().second
                  << " ns, median |error| " << errors[errors.size() / 2] << " ns\n";
        // The estimate of the quickest exchange is within 0.5 ms of the truth;
        // on a machine so loaded that no exchange came back within 1 ms, within
        // the half round trip that bounds every estimate (checked above). The
        // figures are printed above.
        const std::int64_t quickest_rtt = measured.front().first;
        EXPECT_LT(std::abs(measured.front().second), std::max<std::int64_t>(500'000, quickest_rtt / 2 + 1));
    }
}

}  // namespace
}  // namespace bvtime_sync
