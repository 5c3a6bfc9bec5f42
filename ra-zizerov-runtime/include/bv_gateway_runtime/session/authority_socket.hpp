#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_runtime/session/session_error.hpp"
#include "common/error.hpp"
#include "common/result.hpp"

namespace bv_gateway_runtime::session {

// Time allowed for TCP, TLS and the WebSocket handshake together.
inline constexpr std::chrono::seconds kConnectLimit{10};
// Time allowed for the closing handshake before the socket is dropped.
inline constexpr std::chrono::seconds kCloseLimit{1};
// A peer that stops acknowledging for this long is given up (TCP_USER_TIMEOUT),
// so a vanished peer shows within half a minute rather than a quarter hour.
inline constexpr std::chrono::seconds kUnacknowledgedLimit{30};

// One item from the authority connection's reader.
struct AuthorityIncoming {
    enum class Kind {
        Text,    // a text message: `text`
        Other,   // a binary message
        End,     // the stream ended (after a close from the peer too)
        Failed,  // reading failed: `error`
    };
    Kind kind = Kind::End;
    std::string text;
    common::Error error;
};

namespace detail {
class AuthorityLink;
}

// One WebSocket (ws or wss) to the authority, opened with the bearer token.
// One reader per connection takes every incoming message into a queue as it
// arrives (a WebSocket read cannot be cancelled without ruining the stream);
// the session waits on that queue and its own deadline together, and a wait
// that ends at the deadline takes nothing. Pings and the peer's close are answered by the
// WebSocket layer itself. The socket runs on the executor of the coroutine
// that connected it, which must not run it on two threads at once (the
// session's single-threaded executor, or a strand).
//
// TLS is set up by common::tls (TLS 1.2 or later, the system trust store,
// SNI and the host-name check, always verified); the socket keeps TCP keep-alive and a 30 s
// unacknowledged-data limit. The token is sent, never logged.
class AuthoritySocket {
public:
    AuthoritySocket(AuthoritySocket&&) noexcept;
    AuthoritySocket& operator=(AuthoritySocket&&) noexcept;
    // Drops the connection (no close frame) if close or drop was not awaited.
    ~AuthoritySocket();

    // The connect procedure: the URL as given ("bad authority URL" over the
    // reason), the header "Bearer {token}" ("token not header-safe" when a
    // byte is below 0x20 other than tab, or 0x7F), then TCP, TLS for wss and
    // the handshake within `limit` ("connect timeout"; "connect failed" over
    // the client's error; a refused handshake is of kind HandshakeRefused
    // with its HTTP status).
    static boost::asio::awaitable<common::Result<AuthoritySocket, SessionError>> connect(
        std::string url, std::string token, std::chrono::milliseconds limit);

    // The next incoming item, in arrival order, or none once `deadline` has
    // passed; when an item waits and the deadline has passed too, either may
    // come first.
    boost::asio::awaitable<std::optional<AuthorityIncoming>> receive_until(
        std::chrono::steady_clock::time_point deadline);

    // The next incoming item when one is already waiting; never waits.
    std::optional<AuthorityIncoming> try_receive();

    // Writes one text message and waits until it has been written.
    boost::asio::awaitable<common::Status> send_text(std::string text);

    // Sends a close frame and waits for the peer's, at most kCloseLimit; then
    // drops the socket. Never fails.
    boost::asio::awaitable<void> close();

    // Drops the socket without a close frame and waits for the reader to end.
    boost::asio::awaitable<void> drop();

private:
    explicit AuthoritySocket(std::shared_ptr<detail::AuthorityLink> link);

    std::shared_ptr<detail::AuthorityLink> link_;
};

// Keep-alive and the unacknowledged-data limit on a connected TCP socket.
// Failures are ignored: the connection works without them.
void apply_authority_socket_options(int fd);

}  // namespace bv_gateway_runtime::session
