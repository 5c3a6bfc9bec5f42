#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "bvtime_sync/platform.hpp"
#include "bvtime_sync/transport/active.hpp"
#include "bvtime_sync/transport/error.hpp"
#include "bvtime_sync/transport/kind.hpp"
#include "bvtime_sync/transport/round.hpp"
#include "common/result.hpp"

namespace bvtime_sync {

// A connected transport that is not one of the network clients: what a
// simulation hands the engine in their place.
class TransportStandIn {
public:
    virtual ~TransportStandIn() = default;
    [[nodiscard]] virtual TransportKind kind() const = 0;
    virtual boost::asio::awaitable<PingRoundResult> ping_parallel(std::uint64_t count,
                                                                  std::chrono::milliseconds timeout) = 0;
    // Closes the connection and completes once the close went out; by
    // default the stand-in is closed when dropped.
    virtual boost::asio::awaitable<void> shut_down() { co_return; }
};

// The connection the engine owns: an ActiveTransport in production, or a
// stand-in. Closed when dropped.
class EngineTransport {
public:
    explicit EngineTransport(ActiveTransport transport) : held_(std::move(transport)) {}
    explicit EngineTransport(std::unique_ptr<TransportStandIn> stand_in) : held_(std::move(stand_in)) {}

    [[nodiscard]] TransportKind kind() const;
    boost::asio::awaitable<PingRoundResult> ping_parallel(std::uint64_t count,
                                                          std::chrono::milliseconds timeout);
    // Closes the connection and completes once the close went out.
    boost::asio::awaitable<void> shut_down();

private:
    std::variant<ActiveTransport, std::unique_ptr<TransportStandIn>> held_;
};

using ConnectOutcome = common::Result<EngineTransport, TransportError>;

// What the engine needs of the world: its clocks, a timer, the two
// connectors and the seed of its jitter draws. Production uses the operating
// system's; tests run the engine on a virtual clock against a simulated
// service through the same seam.
class EngineEnvironment {
public:
    virtual ~EngineEnvironment() = default;

    [[nodiscard]] virtual std::shared_ptr<const platform::TimeSource> time_source() const = 0;
    // Completes once `duration` has passed; cancellable like any Asio wait.
    virtual boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
    // One WebTransport session, bounded by `timeout`; failures are
    // TransportError::ConnectionFailed.
    virtual boost::asio::awaitable<ConnectOutcome> connect_wt(std::string url, bool skip_cert_verify,
                                                              std::chrono::milliseconds timeout) = 0;
    // One WebSocket, bounded by `timeout`.
    virtual boost::asio::awaitable<ConnectOutcome> connect_ws(std::string url,
                                                              std::chrono::milliseconds timeout) = 0;
    // A fresh seed for one engine's jitter draws.
    virtual std::uint64_t draw_jitter_seed() = 0;
};

// The operating system's clocks and timer, the network transports and a
// seed from the entropy source.
std::shared_ptr<EngineEnvironment> system_environment();

}  // namespace bvtime_sync
