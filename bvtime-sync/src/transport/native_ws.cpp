/*
 * Owns a WebSocket link and exposes connecting and ping rounds as coroutines. The link's work runs
 * on its own strand: callers hop there through run_on_strand and resume on their own executor with
 * the result. An object whose link has been moved away is still valid, reports itself as closed
 * and has nothing to shut.
 */
#include "bvtime_sync/transport/native_ws.hpp"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>

#include "transport/run_on_strand.hpp"
#include "transport/ws_link.hpp"
#include "transport/ws_tls.hpp"
#include "transport/ws_url.hpp"

namespace bvtime_sync {

NativeWebSocket::NativeWebSocket(std::shared_ptr<transport::WsLink> link) : link_(std::move(link)) {}
NativeWebSocket::NativeWebSocket(NativeWebSocket&&) noexcept = default;

NativeWebSocket& NativeWebSocket::operator=(NativeWebSocket&& other) noexcept {
    if (this != &other) {
        // Takes the old link so that its destructor shuts it at the end of this block, after link_
        // has been replaced.
        NativeWebSocket dropped(std::move(*this));
        link_ = std::move(other.link_);
    }
    return *this;
}

NativeWebSocket::~NativeWebSocket() {
    if (!link_) return;
    // Copied first, because link_ is moved into the handler within the same call. The handler owns
    // the link, keeping it alive until the strand has run shut.
    const auto strand = link_->strand();
    boost::asio::post(strand, [link = std::move(link_)] { link->shut(); });
}

boost::asio::awaitable<common::Result<NativeWebSocket, TransportError>> NativeWebSocket::connect(
    std::string url, std::chrono::milliseconds timeout) {
    namespace asio = boost::asio;
    // Fixed before parsing and TLS setup, so their time counts against the timeout too.
    const auto deadline = transport::deadline_after(timeout);

    auto parsed = transport::parse_ws_url(url);
    if (!parsed) co_return TransportError::ConnectionFailed(parsed.error().one_line());
    std::shared_ptr<asio::ssl::context> tls;
    // The context stays null for a URL without TLS.
    if (parsed->tls) {
        auto made = transport::make_wss_context();
        if (!made) co_return TransportError::ConnectionFailed(made.error().one_line());
        tls = std::move(*made);
    }

    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto link = transport::make_ws_link(strand, std::move(*parsed), std::move(tls));
    auto opening = transport::WsLink::open(link, deadline);
    const auto outcome = co_await transport::run_on_strand(strand, std::move(opening));
    if (!outcome.opened) co_return TransportError::ConnectionFailed(outcome.failure);
    co_return NativeWebSocket(std::move(link));
}

boost::asio::awaitable<PingRoundResult> NativeWebSocket::ping_parallel(std::uint64_t count,
                                                                       std::chrono::nanoseconds timeout) {
    PingRoundResult nothing;
    // An empty round succeeds at once, even without a link, and so does not report closed.
    if (count == 0) co_return nothing;
    if (!link_) {
        nothing.failed = count;
        nothing.closed = true;
        co_return nothing;
    }
    auto round = transport::WsLink::ping_round(link_, count, timeout);
    co_return co_await transport::run_on_strand(link_->strand(), std::move(round));
}

}  // namespace bvtime_sync
