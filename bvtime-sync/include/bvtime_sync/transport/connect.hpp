#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bvtime_sync/transport/active.hpp"
#include "bvtime_sync/transport/error.hpp"
#include "common/result.hpp"

namespace bvtime_sync {

// Opens one time-sync WebSocket to `url` (used unchanged) within `timeout`.
// Every failure is ConnectionFailed: "connect timeout" at the deadline, else
// the client's error text. Logs "Connecting WebSocket to {}" and, when open,
// "WebSocket connected" (target bvtime_sync::sync); failures are left to the
// caller to log.
boost::asio::awaitable<common::Result<ActiveTransport, TransportError>> connect_ws(
    std::string url, std::chrono::milliseconds timeout);

}  // namespace bvtime_sync
