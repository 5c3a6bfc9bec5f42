#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "bv_gateway_runtime/web/server.hpp"
#include "web/connection_slots.hpp"
#include "web/request_guard.hpp"
#include "web/router.hpp"

namespace bv_gateway_runtime::web {

// What every connection of one server shares.
struct ServerState {
    ServerState(ApiContext api_context, RequestGuard request_guard, ServerLimits server_limits)
        : api(std::move(api_context)),
          guard(std::move(request_guard)),
          limits(server_limits),
          slots(server_limits.max_connections) {}

    ApiContext api;
    RequestGuard guard;
    ServerLimits limits;
    ConnectionSlots slots;
};

// Serves one connection's requests in its slot until the client closes it, a
// limit ends it, its slot is given to another client or a reply leaves a
// request body unread.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<ServerState> server,
                                              std::shared_ptr<ConnectionSlots::Slot> slot);

// The answer to a client that gets no slot, or loses its slot mid-header.
[[nodiscard]] Reply busy_reply();

// Answers `reply` with "Connection: close" on a connection that will not be
// served further, then lets the client read it before the close.
boost::asio::awaitable<void> refuse(boost::beast::tcp_stream& stream, const Reply& reply);

}  // namespace bv_gateway_runtime::web
