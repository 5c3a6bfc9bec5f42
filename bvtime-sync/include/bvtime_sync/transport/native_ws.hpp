#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bvtime_sync/transport/error.hpp"
#include "bvtime_sync/transport/round.hpp"
#include "common/result.hpp"

namespace bvtime_sync {

namespace transport {
class WsLink;
}

// One open time-sync WebSocket (ws or wss), whole: one reader task takes
// every incoming message as it arrives and stamps it, and a ping burst sends
// on the same stream. The connection runs on a strand of the executor that
// opened it. Dropping the object closes the connection.
class NativeWebSocket {
public:
    NativeWebSocket(NativeWebSocket&&) noexcept;
    NativeWebSocket& operator=(NativeWebSocket&&) noexcept;
    ~NativeWebSocket();

    // Resolves, connects (TCP_NODELAY), runs TLS for a wss URL (the public web
    // roots, SNI and host-name verification, always on) and the upgrade
    // request, all within `timeout`; fails with ConnectionFailed carrying
    // "connect timeout" at the deadline, or the client's error text. Cancelling
    // the caller closes whatever was opened at once.
    static boost::asio::awaitable<common::Result<NativeWebSocket, TransportError>> connect(
        std::string url, std::chrono::milliseconds timeout);

    // Drops the replies left over from earlier bursts, sends `count` pings
    // one after another (each awaited until written) and collects replies
    // until each ping is answered or `timeout` has passed since the last send.
    // The sends together are bounded by `timeout` too: a send still stuck at
    // that point closes the connection and it, the pings not yet sent and the
    // ones awaiting replies count as failed.
    boost::asio::awaitable<PingRoundResult> ping_parallel(std::uint64_t count,
                                                          std::chrono::nanoseconds timeout);

private:
    explicit NativeWebSocket(std::shared_ptr<transport::WsLink> link);

    std::shared_ptr<transport::WsLink> link_;
};

}  // namespace bvtime_sync
