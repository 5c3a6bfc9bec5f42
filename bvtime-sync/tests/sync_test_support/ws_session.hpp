#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bvtime_sync/transport/connect.hpp"

namespace test_support {

struct Burst {
    std::uint64_t count = 0;
    std::chrono::milliseconds timeout{1000};
    std::chrono::milliseconds pause_before{0};
};

// What one connection did: the connect error text (empty when it opened),
// the transport kind and each burst's result in order.
struct Session {
    std::string connect_error;
    bvtime_sync::TransportKind kind = bvtime_sync::TransportKind::WebTransport;
    std::vector<bvtime_sync::PingRoundResult> bursts;
};

// Connects with connect_ws and runs the bursts one after another on the
// returned transport, which is dropped at the end.
inline boost::asio::awaitable<Session> connect_and_ping(
    std::string url, std::vector<Burst> bursts,
    std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(5000)) {
    Session session;
    auto connected = co_await bvtime_sync::connect_ws(std::move(url), connect_timeout);
    if (!connected) {
        session.connect_error = connected.error().to_string();
        co_return session;
    }
    bvtime_sync::ActiveTransport transport = std::move(*connected);
    session.kind = transport.kind();
    for (const Burst& burst : bursts) {
        if (burst.pause_before.count() > 0) {
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, burst.pause_before);
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
        session.bursts.push_back(co_await transport.ping_parallel(burst.count, burst.timeout));
    }
    co_return session;
}

}  // namespace test_support
