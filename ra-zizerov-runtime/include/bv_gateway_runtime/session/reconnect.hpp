#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_runtime/session/session_error.hpp"
#include "bv_gateway_runtime/session/settings.hpp"
#include "bv_gateway_runtime/session/waits.hpp"

// What the generate-mode and consume-mode reconnect loops share: the backoff
// and the step that resolves the credentials of the next connection.
namespace bv_gateway_runtime::session {

// A connection that lasted longer than this resets the backoff.
inline constexpr std::chrono::seconds kLongConnection{60};
// Longest wait between attempts after failures.
inline constexpr std::chrono::seconds kLongestBackoff{30};

// The wait between attempts: 1 s at first and after a long connection,
// doubled after each wait up to kLongestBackoff.
class Backoff {
public:
    explicit Backoff(std::shared_ptr<SessionTime> time) : time_(std::move(time)) {}

    // Waits the commanded delay when there is one, else the backoff, until
    // the stop flag is set; then doubles the backoff.
    boost::asio::awaitable<void> wait(const StopFlag& stop,
                                      std::optional<std::chrono::milliseconds> commanded = std::nullopt);

    // After a connection that lasted `lasted`: a long one starts the backoff
    // again at 1 s. True when it did.
    bool reset_after(SteadyClock::duration lasted);

private:
    std::shared_ptr<SessionTime> time_;
    std::chrono::milliseconds next_{std::chrono::seconds(1)};
};

// The settings of the next connection, or none when there are none yet and
// the loop should look at its stop flag and come back. While the pairing is
// revoked this marks the monitor unlinked, calls `on_revoked` and parks;
// after a failed exchange it reports the failure and waits the backoff.
// `log_target` is the calling loop's.
boost::asio::awaitable<std::optional<SessionConfig>> settings_for_next_connection(
    const SessionConfig& settings, Backoff& backoff, const StopFlag& stop, std::string_view log_target,
    const std::function<void()>& on_revoked);

// The authority refused the handshake with HTTP 401.
[[nodiscard]] bool is_auth_rejection(const SessionError& error);
// The authority refused the handshake with a status from 400 to 499.
[[nodiscard]] bool is_stale_bundle_signal(const SessionError& error);

}  // namespace bv_gateway_runtime::session
