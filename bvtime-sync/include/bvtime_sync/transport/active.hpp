#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "bvtime_sync/transport/kind.hpp"
#include "bvtime_sync/transport/native_ws.hpp"
#include "bvtime_sync/transport/native_wt.hpp"
#include "bvtime_sync/transport/round.hpp"

namespace bvtime_sync {

// What a connected time-sync transport offers the engine: one burst of
// `count` pings whose replies are awaited for at most `timeout`. Failures are
// counts in the result, never errors.
template <class T>
concept Transport = requires(T& transport, std::uint64_t count, std::chrono::nanoseconds timeout) {
    { transport.ping_parallel(count, timeout) } -> std::same_as<boost::asio::awaitable<PingRoundResult>>;
};

// The connected transport the engine owns: a WebSocket or a WebTransport
// session. Its kind follows from the one held.
class ActiveTransport {
public:
    explicit ActiveTransport(NativeWebSocket websocket) : held_(std::move(websocket)) {}
    explicit ActiveTransport(NativeWebTransport webtransport) : held_(std::move(webtransport)) {}

    [[nodiscard]] TransportKind kind() const {
        return std::holds_alternative<NativeWebSocket>(held_) ? TransportKind::WebSocket
                                                              : TransportKind::WebTransport;
    }

    // Runs on the engine's task only, which holds the transport exclusively
    // while the burst runs.
    boost::asio::awaitable<PingRoundResult> ping_parallel(std::uint64_t count,
                                                          std::chrono::nanoseconds timeout) {
        if (auto* websocket = std::get_if<NativeWebSocket>(&held_))
            co_return co_await websocket->ping_parallel(count, timeout);
        co_return co_await std::get<NativeWebTransport>(held_).ping_parallel(count, timeout);
    }

    // Closes a WebTransport connection before returning (see
    // NativeWebTransport::shut_down); a WebSocket closes when dropped.
    boost::asio::awaitable<void> shut_down() {
        if (auto* webtransport = std::get_if<NativeWebTransport>(&held_)) co_await webtransport->shut_down();
    }

private:
    std::variant<NativeWebSocket, NativeWebTransport> held_;
};

static_assert(Transport<NativeWebSocket>);
static_assert(Transport<NativeWebTransport>);
static_assert(Transport<ActiveTransport>);

}  // namespace bvtime_sync
