/*
 * Carries one WebSocket connection to the authority, plain or over TLS. connect() checks the URL
 * and token, opens a link under a time limit and starts its reader, which queues incoming messages
 * in a bounded inbox until the session takes them. Timers double as signals between reader and
 * session: cancelling one wakes whoever waits on it. The reader holds a reference to the link, and
 * close() and drop() wait until it has ended.
 */
#include "bv_gateway_runtime/session/authority_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <deque>
#include <random>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bv_gateway_runtime/session/waits.hpp"
#include "common/url.hpp"

namespace bv_gateway_runtime::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// handshake_status parses the error text that begins with this prefix, so the status digits must
// follow it directly and end the text.
constexpr std::string_view kRefusedPrefix = "handshake answered with HTTP ";
// Largest incoming message kept; a larger one ends the connection.
constexpr std::size_t kMaxMessageBytes = 1 << 20;
// Checking the cap after each piece bounds the read buffer at the cap plus one piece, 1,114,112
// bytes.
constexpr std::size_t kReadPieceBytes = 64 << 10;
constexpr std::size_t kInboxCapacity = 64;

// Bytes an HTTP header value may not hold.
bool header_safe(std::string_view value) {
    // Read as unsigned so that bytes from 0x80 up pass instead of comparing as negative. A line
    // break (0x0D or 0x0A) fails, so the token cannot start another header line.
    for (unsigned char byte : value) {
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    }
    return true;
}

std::string tls_failure_text(const error_code& ec, SSL* ssl) {
    // A rejected certificate has a more telling reason in the verify result than in the
    // handshake's own error code, so both are given.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        return fmt::format("{}: {}", ec.message(), X509_verify_cert_error_string(verify));
    return ec.message();
}

// The TLS client context of one authority connection: the system trust
// store (OpenSSL's default paths, which honour SSL_CERT_FILE and
// SSL_CERT_DIR), peer verification always on. Without a trust store nothing
// verifies, which fails safe.
std::unique_ptr<asio::ssl::context> authority_tls_context() {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ignored;
    context->set_default_verify_paths(ignored);
    context->set_verify_mode(asio::ssl::verify_peer, ignored);
    return context;
}

}  // namespace

namespace detail {

// The connection state shared by the reader task and the session. Everything
// runs on one executor that is never run by two threads at once, so nothing
// here is locked and nothing happens between the steps of one coroutine.
class AuthorityLink : public std::enable_shared_from_this<AuthorityLink> {
public:
    explicit AuthorityLink(const asio::any_io_executor& executor)
        : executor_(executor), wake_(executor), room_(executor), reader_done_(executor) {}
    virtual ~AuthorityLink() = default;
    AuthorityLink(const AuthorityLink&) = delete;
    AuthorityLink& operator=(const AuthorityLink&) = delete;

    // TCP, TLS and the handshake; the first error's text.
    virtual asio::awaitable<common::Status> open(common::SplitUrl url, std::string authorization) = 0;
    // Closes the TCP socket and stops a resolution in flight: everything
    // pending ends with an error.
    virtual void abort_socket() = 0;
    virtual asio::awaitable<error_code> write(std::string text) = 0;
    virtual asio::awaitable<void> close_handshake() = 0;

    // Call once, after open() succeeds. The reader and its completion handler hold self, so the
    // link outlives an AuthoritySocket that is destroyed first.
    void start_reader() {
        reader_running_ = true;
        // An expiry that never comes leaves cancel() as the only way to wake drop().
        reader_done_.expires_at(SteadyClock::time_point::max());
        auto self = shared_from_this();
        auto reader = [self]() -> asio::awaitable<void> { co_await self->read_loop(); };
        asio::co_spawn(executor_, std::move(reader), [self](const std::exception_ptr&) {
            self->reader_running_ = false;
            self->reader_done_.cancel();
        });
    }

    // Gives the next item, or nothing once the deadline has passed. With an item queued past the
    // deadline, a coin toss decides, so a steady flow of messages cannot hide the deadline for
    // good; an item passed over stays queued.
    asio::awaitable<std::optional<AuthorityIncoming>> receive_until(SteadyClock::time_point deadline) {
        for (;;) {
            const bool due = SteadyClock::now() >= deadline;
            // Both ready: either may go first.
            if (!inbox_.empty() && (!due || coin_() % 2 == 0)) {
                AuthorityIncoming item = std::move(inbox_.front());
                inbox_.pop_front();
                room_.cancel();
                co_return item;
            }
            if (due) co_return std::nullopt;
            wake_.expires_at(deadline);
            co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    // What has already arrived, without waiting.
    std::optional<AuthorityIncoming> try_receive() {
        if (inbox_.empty()) return std::nullopt;
        AuthorityIncoming item = std::move(inbox_.front());
        inbox_.pop_front();
        // Wakes a reader that deliver() holds back because the inbox was full.
        room_.cancel();
        return item;
    }

    // The reader may be waiting in a read or in deliver(): closing the socket ends the first,
    // dropped_ with the cancel of room_ ends the second. The call then waits until the reader has
    // ended, unless none is running.
    asio::awaitable<void> drop() {
        abort_socket();
        dropped_ = true;
        room_.cancel();
        if (reader_running_) {
            co_await reader_done_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    const asio::any_io_executor& executor() const { return executor_; }

protected:
    virtual asio::awaitable<void> read_loop() = 0;

    // Queues an item for the session and waits while the queue is full.
    // False once the connection was dropped.
    asio::awaitable<bool> deliver(AuthorityIncoming item) {
        // The item is queued before the wait, so the 64th item goes in and then holds the reader
        // until one is taken; the inbox thus never exceeds 64. While held, the reader reads
        // nothing more from the socket.
        inbox_.push_back(std::move(item));
        wake_.cancel();
        while (inbox_.size() >= kInboxCapacity && !dropped_) {
            room_.expires_at(SteadyClock::time_point::max());
            co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return !dropped_;
    }

private:
    asio::any_io_executor executor_;
    std::deque<AuthorityIncoming> inbox_;
    asio::steady_timer wake_;         // cancelled when an item arrives
    asio::steady_timer room_;         // cancelled when an item is taken
    asio::steady_timer reader_done_;  // cancelled when the reader ends
    // Without this flag, drop() would wait forever after the reader has ended, as reader_done_
    // would not be cancelled again.
    bool reader_running_ = false;
    bool dropped_ = false;
    std::minstd_rand coin_{std::random_device{}()};
};

// One implementation for both kinds: Stream is a bare TCP stream or a TLS stream over one, and
// open() adds the TLS step at compile time for the second.
template <class Stream>
class WsLink final : public AuthorityLink {
public:
    // Plain.
    explicit WsLink(const asio::any_io_executor& executor)
        : AuthorityLink(executor), resolver_(executor), ws_(executor) {}
    // Over TLS with its own context, which lives as long as the stream.
    WsLink(const asio::any_io_executor& executor, std::unique_ptr<asio::ssl::context> tls)
        : AuthorityLink(executor), tls_(std::move(tls)), resolver_(executor), ws_(executor, *tls_) {}

    asio::awaitable<common::Status> open(common::SplitUrl url, std::string authorization) override {
        auto [resolve_ec, endpoints] = co_await resolver_.async_resolve(url.host, std::to_string(url.port),
                                                                        asio::as_tuple(asio::use_awaitable));
        if (resolve_ec)
            co_return common::Error(fmt::format("resolving {}: {}", url.host, resolve_ec.message()));
        auto& tcp_stream = beast::get_lowest_layer(ws_);
        auto [connect_ec, endpoint] =
            co_await tcp_stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
        if (connect_ec) {
            co_return common::Error(
                fmt::format("connecting to {}:{}: {}", url.host, url.port, connect_ec.message()));
        }
        error_code ignored;
        tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
        apply_authority_socket_options(tcp_stream.socket().native_handle());

        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            SSL* ssl = ws_.next_layer().native_handle();
            error_code address_ec;
            asio::ip::make_address(url.host, address_ec);
            // An IP literal is checked against the addresses in the certificate and sends no SNI,
            // which carries host names only. A host name is sent as SNI and also checked, since
            // SNI alone verifies nothing.
            if (!address_ec) {
                if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1)
                    co_return common::Error("tls setup: cannot verify by IP address");
            } else {
                if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1)
                    co_return common::Error("tls setup: cannot set SNI");
                if (SSL_set1_host(ssl, url.host.c_str()) != 1)
                    co_return common::Error("tls setup: cannot verify the host name");
            }
            SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
            auto [tls_ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                      asio::as_tuple(asio::use_awaitable));
            if (tls_ec)
                co_return common::Error(fmt::format("tls handshake: {}", tls_failure_text(tls_ec, ssl)));
        }

        // The decorator runs when the upgrade request is built, so it holds its own copy of the
        // authorization value.
        ws_.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
            request.set(beast::http::field::authorization, authorization);
        }));
        // The size cap is kept by read_loop: Beast's own would answer an
        // oversized message with a close frame.
        ws_.read_message_max(0);
        websocket::response_type response;
        auto [handshake_ec] = co_await ws_.async_handshake(response, url.host_header, url.target,
                                                           asio::as_tuple(asio::use_awaitable));
        // The peer answered but did not upgrade: a 401, for instance, gives "handshake answered
        // with HTTP 401", which handshake_status turns back into 401.
        if (handshake_ec == websocket::error::upgrade_declined) {
            co_return common::Error(fmt::format("{}{}", kRefusedPrefix, response.result_int()));
        }
        if (handshake_ec)
            co_return common::Error(fmt::format("websocket handshake: {}", handshake_ec.message()));
        ws_.text(true);
        co_return common::ok();
    }

    // May run at different stages and more than once, for instance from close()'s watchdog and
    // then from drop(), so errors are ignored.
    void abort_socket() override {
        resolver_.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

    // asio::buffer only points at the text; taking it by value keeps it in the coroutine frame
    // until the write completes.
    asio::awaitable<error_code> write(std::string text) override {
        auto [ec, written] =
            co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    asio::awaitable<void> close_handshake() override {
        co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    }

protected:
    asio::awaitable<void> read_loop() override {
        beast::flat_buffer buffer;
        for (;;) {
            // Piece by piece, so that a message over the cap ends the
            // connection as every end other than the stop does: the socket is
            // dropped without a close frame.
            auto [ec, size] =
                co_await ws_.async_read_some(buffer, kReadPieceBytes, asio::as_tuple(asio::use_awaitable));
            // Tested before is_message_done, so the cap applies while a message is still arriving:
            // exactly 1,048,576 bytes pass, one more fails.
            if (!ec && buffer.size() > kMaxMessageBytes) {
                ec = websocket::error::message_too_big;
            } else if (!ec && !ws_.is_message_done()) {
                continue;
            }
            AuthorityIncoming item;
            if (ec == websocket::error::closed) {
                item.kind = AuthorityIncoming::Kind::End;
            } else if (ec) {
                item.kind = AuthorityIncoming::Kind::Failed;
                item.error = common::Error(fmt::format("websocket read: {}", ec.message()));
            } else if (ws_.got_text()) {
                item.kind = AuthorityIncoming::Kind::Text;
                item.text = beast::buffers_to_string(buffer.data());
            } else {
                // For a non-text message only the kind is passed on; its bytes are dropped with
                // the buffer.
                item.kind = AuthorityIncoming::Kind::Other;
            }
            buffer.clear();
            // The closing or failing item is still delivered as the last one, and the loop ends
            // after it.
            const bool last = static_cast<bool>(ec);
            const bool taken = co_await deliver(std::move(item));
            if (last || !taken) co_return;
        }
    }

private:
    // Declared before ws_, which is built from it and destroyed ahead of it.
    std::unique_ptr<asio::ssl::context> tls_;
    tcp::resolver resolver_;
    websocket::stream<Stream> ws_;
};

}  // namespace detail

AuthoritySocket::AuthoritySocket(std::shared_ptr<detail::AuthorityLink> link) : link_(std::move(link)) {}
AuthoritySocket::AuthoritySocket(AuthoritySocket&&) noexcept = default;
AuthoritySocket& AuthoritySocket::operator=(AuthoritySocket&&) noexcept = default;

AuthoritySocket::~AuthoritySocket() {
    // A moved-from socket has no link. A destructor cannot await, so unlike drop() it does not
    // wait for the reader to end.
    if (link_) link_->abort_socket();
}

asio::awaitable<common::Result<AuthoritySocket>> AuthoritySocket::connect(std::string url, std::string token,
                                                                          std::chrono::milliseconds limit) {
    auto split = common::split_url(url, "ws", "wss", "URL scheme is not ws or wss: ");
    if (!split) co_return std::move(split).error().context("bad authority URL");

    std::string authorization = "Bearer " + token;
    // Checked before anything is opened, so an unusable token fails without network traffic.
    if (!header_safe(authorization)) {
        co_return common::Error("invalid HTTP header value").context("token not header-safe");
    }

    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<detail::AuthorityLink> link;
    if (split->tls) {
        link = std::make_shared<detail::WsLink<beast::ssl_stream<beast::tcp_stream>>>(
            executor, authority_tls_context());
    } else {
        link = std::make_shared<detail::WsLink<beast::tcp_stream>>(executor);
    }

    // The watchdog's expiry may already be queued when the attempt ends: once
    // settled, it must leave the opened socket alone.
    struct Attempt {
        bool settled = false;
        bool timed_out = false;
    };
    // Shared, because the watchdog's handler may run after this coroutine has finished.
    auto attempt = std::make_shared<Attempt>();
    asio::steady_timer watchdog(executor, deadline_after(SteadyClock::now(), limit));
    watchdog.async_wait([link, attempt](const error_code& ec) {
        if (ec || attempt->settled) return;
        attempt->timed_out = true;
        link->abort_socket();
    });
    auto opened = co_await link->open(std::move(*split), std::move(authorization));
    attempt->settled = true;
    watchdog.cancel();
    // Tested before opened: the watchdog's abort makes open() fail with some socket error, and the
    // timeout is the true cause.
    if (attempt->timed_out) {
        link->abort_socket();
        co_return common::Error("connect timeout");
    }
    if (!opened) {
        link->abort_socket();
        // handshake_status looks for this exact context text, so the two must change together.
        co_return std::move(opened).error().context("connect failed");
    }
    link->start_reader();
    co_return AuthoritySocket(std::move(link));
}

asio::awaitable<std::optional<AuthorityIncoming>> AuthoritySocket::receive_until(
    SteadyClock::time_point deadline) {
    co_return co_await link_->receive_until(deadline);
}

std::optional<AuthorityIncoming> AuthoritySocket::try_receive() {
    return link_->try_receive();
}

asio::awaitable<common::Status> AuthoritySocket::send_text(std::string text) {
    const error_code ec = co_await link_->write(std::move(text));
    if (ec) co_return common::Error(fmt::format("websocket write: {}", ec.message()));
    co_return common::ok();
}

asio::awaitable<void> AuthoritySocket::close() {
    // The copy keeps the link alive across the waits below.
    auto link = link_;
    // The close handshake depends on the peer, so after kCloseLimit the watchdog aborts the
    // socket, which ends the wait with an error.
    asio::steady_timer watchdog(link->executor(), deadline_after(SteadyClock::now(), kCloseLimit));
    watchdog.async_wait([link](const error_code& ec) {
        if (!ec) link->abort_socket();
    });
    co_await link->close_handshake();
    watchdog.cancel();
    co_await link->drop();
}

asio::awaitable<void> AuthoritySocket::drop() {
    co_await link_->drop();
}

// Finds the HTTP status of a refused handshake by looking at the text right after "connect failed"
// in the chain. Timeouts, name resolution and TLS failures give nothing.
std::optional<unsigned> handshake_status(const common::Error& error) {
    const auto& chain = error.chain();
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        if (chain[i] != "connect failed") continue;
        std::string_view cause = chain[i + 1];
        if (!cause.starts_with(kRefusedPrefix)) return std::nullopt;
        cause.remove_prefix(kRefusedPrefix.size());
        unsigned status = 0;
        // At most three digits, so the sum cannot overflow; "401" builds up as 4, 40, 401.
        if (cause.empty() || cause.size() > 3) return std::nullopt;
        for (char c : cause) {
            if (c < '0' || c > '9') return std::nullopt;
            status = status * 10 + static_cast<unsigned>(c - '0');
        }
        return status;
    }
    return std::nullopt;
}

// An idle connection is probed after 10 s and then every 5 s. TCP_USER_TIMEOUT limits how long
// sent data may stay unacknowledged and, on Linux, also overrides the probe count in deciding when
// to give up. Results are ignored, so an option that cannot be set keeps its former value.
void apply_authority_socket_options(int fd) {
    const int on = 1;
    const int idle_s = 10;
    const int interval_s = 5;
    const int probes = 3;
    const unsigned user_timeout_ms = static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kUnacknowledgedLimit).count());
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

}  // namespace bv_gateway_runtime::session
