#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "bv_gateway_runtime/session/output_status.hpp"
#include "bv_gateway_runtime/session/session_error.hpp"
#include "bv_gateway_runtime/session/settings.hpp"
#include "bv_gateway_runtime/session/waits.hpp"
#include "common/error.hpp"
#include "common/result.hpp"

namespace bv_gateway_runtime::session {

// The generate-mode session to the authority: connects, obeys output
// timeline commands, reports status and heartbeats, and reconnects with
// backoff, re-exchanges credentials and parks while the pairing is revoked.
// Returns only once it has seen the stop flag set (within about a second;
// an exchange or connection attempt in flight finishes first, each bounded
// by 10 s). Runs on its caller's executor, which must be single-threaded.
boost::asio::awaitable<void> run_session(SessionConfig settings, SharedEngine engine,
                                         std::shared_ptr<RefClock> clock, StopFlag stop,
                                         SendFailures send_failures);

// One connection with resolved settings, from the handshake to its end.
// Succeeds only when it ended because the stop flag was set (after a close
// frame); every other end is an error. An authority-commanded disconnect
// writes its delay into `retry_delay` first.
boost::asio::awaitable<common::Result<void, SessionError>> run_one_connection(
    SessionConfig settings, SharedEngine engine, std::shared_ptr<RefClock> clock, StopFlag stop,
    SendFailures send_failures, std::optional<std::chrono::milliseconds>& retry_delay);

}  // namespace bv_gateway_runtime::session
