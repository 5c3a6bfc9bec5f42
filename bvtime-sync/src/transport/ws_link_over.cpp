/*
 * Implements WsLink on a Boost.Beast WebSocket stream, either over a plain TCP socket or over TLS,
 * chosen by the URL. The open steps run strictly in order (resolve, connect, socket options, TLS
 * handshake, upgrade), and the first failure becomes the status passed to finish_open. Once the
 * reader is started, a loop on the strand turns messages into Incoming records for deliver, while
 * write_message sends. Closing the socket is what stops operations in flight, and the read loop
 * then finishes by calling end_of_stream.
 */
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/tls_client.hpp"
#include "transport/ws_link.hpp"

namespace bvtime_sync::transport {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A reply is 28 bytes; a message far larger than that does not come from a
// time-sync service and ends the connection.
constexpr std::size_t kMessageLimit = 64 * 1024;
// Pings are 14 bytes on the wire and a burst sends a few dozen at most. A
// ping queued far behind a stalled connection is worthless, and a small send
// buffer shows the stall early as a send that does not complete.
constexpr int kSendBufferBytes = 16 * 1024;

// Gives a refused upgrade a text such as "HTTP error: 403 Forbidden". A server may leave the
// reason phrase out, so an empty one is replaced by the standard phrase for the status.
std::string declined_text(const websocket::response_type& response) {
    std::string_view reason = response.reason();
    if (reason.empty()) reason = beast::http::obsolete_reason(response.result());
    return fmt::format("HTTP error: {} {}", response.result_int(), reason);
}

// The WebSocket over a plain TCP socket or over TLS.
template <class Next>
class WsLinkOver final : public WsLink {
public:
    // Tested with if constexpr, so the TLS calls are not even compiled for a plain socket, which
    // has no SSL handle and no TLS handshake.
    static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

    WsLinkOver(Strand strand, WsUrl url, const std::shared_ptr<asio::ssl::context>& tls)
        : WsLink(strand), resolver_(strand), url_(std::move(url)), ws_(make_stream(strand, tls)), tls_(tls) {}

private:
    // A TLS link dereferences tls here and needs it non-null; a plain link ignores it, so null is
    // fine there.
    static websocket::stream<Next> make_stream(const Strand& strand,
                                               const std::shared_ptr<asio::ssl::context>& tls) {
        if constexpr (kTls) {
            return websocket::stream<Next>(strand, *tls);
        } else {
            (void)tls;
            return websocket::stream<Next>(strand);
        }
    }

    tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

    asio::awaitable<void> run_open_steps() override {
        // The coroutine frame holds self, so the link outlives each suspension of open_steps even
        // if the caller drops its own pointer.
        auto self = std::static_pointer_cast<WsLinkOver>(shared_from_this());
        self->finish_open(co_await self->open_steps());
    }

    asio::awaitable<common::Status> open_steps() {
        auto [resolve_ec, endpoints] = co_await resolver_.async_resolve(url_.host, std::to_string(url_.port),
                                                                        asio::as_tuple(asio::use_awaitable));
        if (resolve_ec)
            co_return common::Error(fmt::format("dns error: {}: {}", url_.host, resolve_ec.message()));
        // A resolution that outlived the deadline must not go on to connect.
        if (closed()) co_return common::Error("abandoned");

        // async_connect opens the socket itself for each endpoint it tries, so it would reopen one
        // that close_io had already closed. That is why closed() is checked just before.
        auto [connect_ec, endpoint] =
            co_await asio::async_connect(socket(), endpoints, asio::as_tuple(asio::use_awaitable));
        (void)endpoint;
        if (connect_ec) {
            co_return common::Error(
                fmt::format("connecting to {}:{}: {}", url_.host, url_.port, connect_ec.message()));
        }
        boost::system::error_code option_ec;
        // Set only after the connect, because that is when the final socket exists. Without
        // no_delay, Nagle's algorithm could hold a small ping back until earlier data is
        // acknowledged, and the wait would look like network delay.
        socket().set_option(tcp::no_delay(true), option_ec);
        if (option_ec) co_return common::Error(fmt::format("setting TCP_NODELAY: {}", option_ec.message()));
        socket().set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), option_ec);
        if (option_ec)
            co_return common::Error(fmt::format("setting the send buffer: {}", option_ec.message()));

        if constexpr (kTls) {
            // The peer name has to be in place before the handshake, since SNI travels in the
            // ClientHello.
            SSL* ssl = ws_.next_layer().native_handle();
            if (auto named = common::tls::name_peer(ssl, url_.host); !named)
                co_return std::move(named).error();
            auto [tls_ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                      asio::as_tuple(asio::use_awaitable));
            if (tls_ec) co_return common::tls::handshake_failure(tls_ec, ssl);
        }

        // A plain upgrade request: no user agent, no subprotocol.
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
        // Beast's handshake timeout, idle timeout and keep-alive pings are all off. Time limits
        // reach the stream from outside, by closing the socket through shut().
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        websocket::response_type response;
        auto [handshake_ec] = co_await ws_.async_handshake(response, url_.host_header, url_.target,
                                                           asio::as_tuple(asio::use_awaitable));
        if (handshake_ec == websocket::error::upgrade_declined)
            co_return common::Error(declined_text(response));
        if (handshake_ec)
            co_return common::Error(fmt::format("websocket handshake: {}", handshake_ec.message()));

        // Each write goes out as one binary message in a single frame.
        ws_.binary(true);
        ws_.auto_fragment(false);
        ws_.read_message_max(kMessageLimit);
        // Ping, pong and close frames reach a waiting burst as messages that
        // are not replies; the stream itself answers pings and closes.
        ws_.control_callback([this](websocket::frame_type, beast::string_view) {
            // binary stays false and bytes stays empty, which is what sets a control frame apart
            // from a reply.
            Incoming notice;
            notice.t4 = realtime_ns();
            deliver(std::move(notice));
        });
        co_return common::ok();
    }

    void start_reader() override {
        auto self = std::static_pointer_cast<WsLinkOver>(shared_from_this());
        auto reader = read_loop(std::move(self));
        asio::co_spawn(strand(), std::move(reader), asio::detached);
    }

    // Static, with the owning pointer as a parameter: the detached coroutine keeps the link alive
    // until a read fails, which shut() brings about through close_io.
    static asio::awaitable<void> read_loop(std::shared_ptr<WsLinkOver> self) {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, size] = co_await self->ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            // Taken before the message is copied or queued, so that work adds nothing to the
            // receive time.
            const std::int64_t t4 = realtime_ns();
            (void)size;
            if (ec) break;
            Incoming message;
            message.binary = self->ws_.got_binary();
            message.t4 = t4;
            const auto data = buffer.cdata();
            const auto* first = static_cast<const std::uint8_t*>(data.data());
            message.bytes.assign(first, first + data.size());
            // The buffer is reused for the next read, which appends to it. Without this, the next
            // message would begin with the bytes of this one.
            buffer.consume(buffer.size());
            self->deliver(std::move(message));
        }
        self->end_of_stream();
    }

    // The span is not copied, so the caller's bytes must stay valid until the awaited write has
    // completed.
    asio::awaitable<boost::system::error_code> write_message(std::span<const std::uint8_t> bytes) override {
        auto [ec, size] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()),
                                                   asio::as_tuple(asio::use_awaitable));
        (void)size;
        co_return ec;
    }

    // Drops the connection with no WebSocket close frame and no TLS shutdown, so it does not wait
    // for the peer. Errors are ignored because this may run before the socket is connected or
    // after it was closed.
    void close_io() override {
        resolver_.cancel();
        boost::system::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

    tcp::resolver resolver_;
    WsUrl url_;
    websocket::stream<Next> ws_;
    std::shared_ptr<asio::ssl::context> tls_;
};

}  // namespace

std::shared_ptr<WsLink> make_ws_link(const Strand& strand, WsUrl url,
                                     std::shared_ptr<asio::ssl::context> tls) {
    if (url.tls)
        return std::make_shared<WsLinkOver<asio::ssl::stream<tcp::socket>>>(strand, std::move(url), tls);
    return std::make_shared<WsLinkOver<tcp::socket>>(strand, std::move(url), tls);
}

}  // namespace bvtime_sync::transport
