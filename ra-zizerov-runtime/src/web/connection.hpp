#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bv_gateway_runtime/web/server.hpp"
#include "web/request_guard.hpp"
#include "web/router.hpp"

namespace bv_gateway_runtime::web {

// What every connection of one server shares.
struct ServerState {
    ServerState(ApiContext api_context, RequestGuard request_guard, ServerLimits server_limits)
        : api(std::move(api_context)), guard(std::move(request_guard)), limits(server_limits) {}

    ApiContext api;
    RequestGuard guard;
    ServerLimits limits;
    std::atomic<std::size_t> connections{0};
};

// Serves one connection's requests until the client closes it, a limit ends
// it or a reply leaves a request body unread.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<ServerState> server);

}  // namespace bv_gateway_runtime::web
