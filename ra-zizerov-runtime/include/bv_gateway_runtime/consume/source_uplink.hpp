#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "bv_gateway_runtime/consume/consume_config.hpp"
#include "bv_gateway_runtime/consume/observation.hpp"
#include "bv_gateway_runtime/session/session_error.hpp"
#include "bv_gateway_runtime/session/waits.hpp"
#include "common/result.hpp"

namespace bv_gateway_runtime::consume {

// Pass of the connection loop that checks loss, retries a held start and
// sends heartbeats.
inline constexpr std::chrono::milliseconds kTickPeriod{100};
// Smallest heartbeat cadence the authority may command.
inline constexpr std::chrono::milliseconds kSmallestCadence{500};

// The consume-mode session to the authority: resolves credentials, binds the
// mapping holder to the display, runs one connection after another with
// backoff, honours commanded retry delays and parks while the pairing is
// revoked. Returns only after it has seen the stop flag. Runs on its
// caller's executor, which must be single-threaded.
//
// When the input dies and the holder can restart the session (serve mode),
// the restart signal is fired once, so that the supervisor opens the input
// again instead of reconnecting forever without one.
boost::asio::awaitable<void> run_consume(ConsumeConfig config, SharedInputEngine engine,
                                         std::shared_ptr<RefClock> clock, session::StopFlag stop,
                                         ObsSource source);

// One connection with resolved settings. Succeeds only when it ended because
// the stop flag was set; a commanded disconnect writes its delay into
// `retry_delay` first. A dead input ends it with an error of kind InputClosed.
boost::asio::awaitable<common::Result<void, session::SessionError>> run_one_connection(
    const ConsumeConfig& config, const SharedInputEngine& engine, const std::shared_ptr<RefClock>& clock,
    const session::StopFlag& stop, ObsSource& source, std::optional<std::chrono::milliseconds>& retry_delay);

}  // namespace bv_gateway_runtime::consume
