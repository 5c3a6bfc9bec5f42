#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "bvtime_sync/transport/round.hpp"

namespace bvtime_sync {

// Stands in for the WebTransport session type until that lands; nothing can
// make one, so no transport of this kind exists yet.
class WebTransportPlaceholder {
public:
    WebTransportPlaceholder() = delete;

    boost::asio::awaitable<PingRoundResult> ping_parallel(std::uint64_t count,
                                                          std::chrono::milliseconds timeout) {
        (void)timeout;
        PingRoundResult result;
        result.failed = count;
        co_return result;
    }
};

}  // namespace bvtime_sync
