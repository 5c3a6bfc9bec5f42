/*
 * Sends one burst of pings over a WebSocket and one over WebTransport to local test peers, then
 * checks that ActiveTransport reports the kind it holds and that the pings are answered through
 * it. Both connecting coroutines hand their outcome, failure included, to one shared coroutine
 * that runs the burst. A connect failure travels back as text in the result, so the assertions
 * stay in the test body, outside the coroutines.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "bvtime_sync/transport/active.hpp"
#include "bvtime_sync/transport/connect.hpp"
#include "sync_test_support/run_bounded.hpp"
#include "sync_test_support/test_certificates.hpp"
#include "sync_test_support/ws_time_peer.hpp"
#include "sync_test_support/wt_test_server.hpp"

namespace bvtime_sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Dispatched {
    std::string connect_error;
    TransportKind kind = TransportKind::WebSocket;
    PingRoundResult burst;
};

asio::awaitable<Dispatched> burst_over(common::Result<ActiveTransport, TransportError> connected) {
    Dispatched out;
    if (!connected) {
        out.connect_error = connected.error().to_string();
        co_return out;
    }
    ActiveTransport transport = std::move(*connected);
    out.kind = transport.kind();
    out.burst = co_await transport.ping_parallel(3, 2000ms);
    co_return out;
}

asio::awaitable<Dispatched> over_websocket(std::string url) {
    auto connected = co_await connect_ws(std::move(url), 3000ms);
    co_return co_await burst_over(std::move(connected));
}

asio::awaitable<Dispatched> over_webtransport(std::string url) {
    auto connected = co_await NativeWebTransport::connect(std::move(url), true, 3000ms);
    // Returning the bare error turns it into a failed Result, so a WebTransport failure reaches
    // the same reporting path as a WebSocket one.
    if (!connected) co_return co_await burst_over(std::move(connected).error());
    co_return co_await burst_over(ActiveTransport(std::move(*connected)));
}

TEST(ActiveTransport, KindAndPingsFollowTheAlternativeHeld) {
    test_support::WsTimePeer websocket_peer;
    const auto& certs = test_support::test_certificates();
    test_support::WtTestServer webtransport_peer(certs.self_cert, certs.self_key);

    struct Case {
        const char* name;
        std::optional<Dispatched> got;
        TransportKind kind;
        std::string region;
    };
    // Both bursts run while this array is being filled, so the peers above have to be up first.
    // The regions differ in case, "TST" against "tst", which also shows which peer answered.
    Case cases[] = {
        {"WebSocket", test_support::run_bounded(over_websocket(websocket_peer.url())),
         TransportKind::WebSocket, "TST"},
        {"WebTransport", test_support::run_bounded(over_webtransport(webtransport_peer.url())),
         TransportKind::WebTransport, "tst"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.got);
        // Stops here on a connect error, since the burst would then be a default value and its
        // counts would mean nothing.
        ASSERT_EQ(c.got->connect_error, "");
        EXPECT_EQ(c.got->kind, c.kind);
        EXPECT_EQ(c.got->burst.exchanges.size(), 3U);
        EXPECT_EQ(c.got->burst.failed, 0U);
        EXPECT_EQ(c.got->burst.timed_out, 0U);
        for (const auto& exchange : c.got->burst.exchanges)
            EXPECT_EQ(std::string(exchange.region.begin(), exchange.region.end()), c.region);
    }
}

}  // namespace
}  // namespace bvtime_sync
