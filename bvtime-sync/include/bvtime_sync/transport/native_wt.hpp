#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bvtime_sync/platform.hpp"
#include "bvtime_sync/transport/error.hpp"
#include "bvtime_sync/transport/round.hpp"
#include "bvtime_sync/transport/udp_sender.hpp"
#include "common/result.hpp"

namespace bvtime_sync {

namespace transport::wt {
class H3Client;
}

// One established WebTransport session (HTTP/3 over QUIC) whose datagrams
// carry the pings. Closed when dropped. Its operations may be awaited from
// any executor; the connection itself runs on a strand of the executor that
// connected it.
class NativeWebTransport {
public:
    // Sets up the client (TLS against the public roots, or no verification
    // when `skip_cert_verify`) and opens the session within `timeout`:
    // resolution, QUIC handshake, HTTP/3 settings and the extended CONNECT.
    // Every failure is TransportError::ConnectionFailed: "connect timeout" at
    // the deadline, "endpoint: {}" when no socket can be had, else the
    // client's text. Pings are stamped (T1, T4) with `time`'s realtime
    // clock; with the system source, T4 is the kernel's receive stamp.
    // Every packet goes out through `sender` (send(2) when empty).
    static boost::asio::awaitable<common::Result<NativeWebTransport, TransportError>> connect(
        std::string url, bool skip_cert_verify, std::chrono::milliseconds timeout,
        std::shared_ptr<const platform::TimeSource> time = platform::system_time_source(),
        UdpSender sender = {});

    NativeWebTransport(NativeWebTransport&&) noexcept;
    NativeWebTransport& operator=(NativeWebTransport&&) noexcept;
    ~NativeWebTransport();

    // Sends `count` pings as datagrams back to back, then collects replies
    // until each sent ping is accounted for or `timeout` has passed since the
    // last was sent. Failures are counts; never an error.
    boost::asio::awaitable<PingRoundResult> ping_parallel(std::uint64_t count,
                                                          std::chrono::nanoseconds timeout);

    // Closes the connection (CONNECTION_CLOSE, then the socket) on its strand
    // and completes once that is done, so that the close goes out even when
    // the executor stops right after. The transport is empty afterwards.
    boost::asio::awaitable<void> shut_down();

private:
    NativeWebTransport(std::shared_ptr<transport::wt::H3Client> client, boost::asio::any_io_executor strand,
                       std::shared_ptr<const platform::TimeSource> time);
    void close();

    std::shared_ptr<transport::wt::H3Client> client_;
    boost::asio::any_io_executor strand_;
    std::shared_ptr<const platform::TimeSource> time_;
};

// Logs "Connecting WebTransport to {}", connects, and logs "WebTransport
// connected" on success (target bvtime_sync::sync); failures are not logged
// here.
boost::asio::awaitable<common::Result<NativeWebTransport, TransportError>> connect_wt(
    std::string url, bool skip_cert_verify, std::chrono::milliseconds timeout,
    std::shared_ptr<const platform::TimeSource> time = platform::system_time_source());

}  // namespace bvtime_sync
