#include "bvtime_sync/transport/native_ws.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "bvtime_protocol/ping.hpp"
#include "bvtime_sync/platform.hpp"
#include "transport/ws_tls.hpp"
#include "transport/ws_url.hpp"

namespace bvtime_sync {

namespace transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A reply is 28 bytes; a message far larger than that does not come from a
// time-sync service and ends the connection.
constexpr std::size_t kMessageLimit = 64 * 1024;
// Pings are 14 bytes on the wire and a burst sends a few dozen at most. A
// ping queued far behind a stalled connection is worthless, and a small send
// buffer shows the stall early as a send that does not complete.
constexpr int kSendBufferBytes = 64 * 1024;
// Messages kept while no burst is waiting (they are discarded as stale when
// the next burst starts); more are dropped as they arrive.
constexpr std::size_t kInboxLimit = 1024;

// The realtime clock in ns since the Unix epoch, as pings carry it.
std::int64_t realtime_ns() {
    return platform::system_time_source()->realtime_ns();
}

// now + limit, held at the clock's end for a limit too large to add.
template <class Rep, class Period>
SteadyClock::time_point deadline_after(std::chrono::duration<Rep, Period> limit) {
    using Limit = std::chrono::duration<Rep, Period>;
    const auto now = SteadyClock::now();
    if (limit <= Limit::zero()) return now;
    if (limit >= std::chrono::duration_cast<Limit>(SteadyClock::time_point::max() - now))
        return SteadyClock::time_point::max();
    return now + std::chrono::duration_cast<SteadyClock::duration>(limit);
}

struct Incoming {
    bool binary = false;  // a binary message; anything else is a text message or a control frame
    std::vector<std::uint8_t> bytes;
    std::int64_t t4 = 0;
};

}  // namespace

struct OpenOutcome {
    bool opened = false;
    std::string failure;
};

// The connection state shared by the reader task, the ping bursts and the
// connect procedure. Everything runs on the strand, so nothing here is locked.
class WsLink : public std::enable_shared_from_this<WsLink> {
public:
    explicit WsLink(Strand strand) : strand_(std::move(strand)), wake_(strand_) {}
    virtual ~WsLink() = default;
    WsLink(const WsLink&) = delete;
    WsLink& operator=(const WsLink&) = delete;

    [[nodiscard]] const Strand& strand() const { return strand_; }

    // Closes the socket: operations in flight end with an error, the reader
    // ends, later sends fail at once.
    void shut() {
        closed_ = true;
        close_io();
        notify();
    }

    static asio::awaitable<OpenOutcome> open(std::shared_ptr<WsLink> self, SteadyClock::time_point deadline);
    static asio::awaitable<PingRoundResult> ping_round(std::shared_ptr<WsLink> self, std::uint64_t count,
                                                       std::chrono::nanoseconds timeout);

protected:
    // Resolution, connection, TLS and the upgrade; sets open_outcome_.
    virtual asio::awaitable<void> run_open_steps() = 0;
    virtual void start_reader() = 0;
    virtual asio::awaitable<boost::system::error_code> write_message(std::span<const std::uint8_t> bytes) = 0;
    virtual void close_io() = 0;

    void deliver(Incoming message) {
        if (inbox_.size() < kInboxLimit) inbox_.push_back(std::move(message));
        notify();
    }

    void end_of_stream() {
        ended_ = true;
        notify();
    }

    void notify() {
        if (waiting_) wake_.cancel();
    }

    [[nodiscard]] bool closed() const { return closed_; }

    std::optional<common::Status> open_outcome_;

private:
    // Waits until notify() or the deadline. A cancelled caller ends here with
    // operation_aborted.
    asio::awaitable<void> wait_until(SteadyClock::time_point deadline) {
        wake_.expires_at(deadline);
        waiting_ = true;
        auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        waiting_ = false;
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }

    // A send still in flight at the deadline closes the connection: the
    // stream cannot be used after a message was cut off.
    asio::awaitable<bool> send_bounded(std::span<const std::uint8_t> bytes,
                                       SteadyClock::time_point deadline) {
        const std::uint64_t sequence = ++writes_started_;
        write_in_flight_ = true;
        asio::steady_timer guard(strand_);
        guard.expires_at(deadline);
        guard.async_wait([self = shared_from_this(), sequence](boost::system::error_code ec) {
            if (!ec && self->write_in_flight_ && self->writes_started_ == sequence) self->shut();
        });
        const auto ec = co_await write_message(bytes);
        write_in_flight_ = false;
        co_return !ec;
    }

    Strand strand_;
    asio::steady_timer wake_;
    bool waiting_ = false;
    std::deque<Incoming> inbox_;
    bool ended_ = false;
    bool closed_ = false;
    bool write_in_flight_ = false;
    std::uint64_t writes_started_ = 0;
};

asio::awaitable<OpenOutcome> WsLink::open(std::shared_ptr<WsLink> self, SteadyClock::time_point deadline) {
    // Closes what was opened when the deadline passes or the caller is
    // cancelled; the steps then end on their own.
    struct ShutUnlessOpened {
        std::shared_ptr<WsLink> link;
        bool opened = false;
        ~ShutUnlessOpened() {
            if (!opened) link->shut();
        }
    } guard{self};

    auto steps = self->run_open_steps();
    asio::co_spawn(self->strand_, std::move(steps), [self](std::exception_ptr failure) {
        if (failure && !self->open_outcome_) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                self->open_outcome_.emplace(common::Error(e.what()));
            }
        }
        self->notify();
    });

    while (!self->open_outcome_ && SteadyClock::now() < deadline)
        co_await self->wait_until(deadline);

    OpenOutcome outcome;
    if (!self->open_outcome_) {
        outcome.failure = "connect timeout";
    } else if (!*self->open_outcome_) {
        outcome.failure = self->open_outcome_->error().one_line();
    } else {
        outcome.opened = true;
        guard.opened = true;
        self->start_reader();
    }
    co_return outcome;
}

asio::awaitable<PingRoundResult> WsLink::ping_round(std::shared_ptr<WsLink> self, std::uint64_t count,
                                                    std::chrono::nanoseconds timeout) {
    PingRoundResult result;
    // Replies to earlier bursts that came in since; nothing of them counts.
    self->inbox_.clear();

    std::vector<std::int64_t> outstanding;
    const auto send_deadline = deadline_after(timeout);
    for (std::uint64_t sent = 0; sent < count; ++sent) {
        if (self->closed_ || SteadyClock::now() >= send_deadline) {
            result.failed += count - sent;
            break;
        }
        const std::int64_t t1 = realtime_ns();
        const bvtime_protocol::Request request = bvtime_protocol::encode_request(t1);
        const bool written = co_await self->send_bounded(request, send_deadline);
        if (written) {
            outstanding.push_back(t1);
        } else {
            ++result.failed;
        }
    }

    const auto deadline = deadline_after(timeout);
    while (!outstanding.empty()) {
        if (!self->inbox_.empty()) {
            Incoming message = std::move(self->inbox_.front());
            self->inbox_.pop_front();
            if (!message.binary) {
                ++result.failed;
                continue;
            }
            const auto reply = bvtime_protocol::decode_response(message.bytes);
            if (!reply) {
                ++result.failed;
                continue;
            }
            const auto match = std::find(outstanding.begin(), outstanding.end(), reply->t1_echo);
            if (match == outstanding.end()) continue;  // a duplicate or a reply to an earlier burst
            outstanding.erase(match);
            result.exchanges.push_back(RawExchange::from_reply(*reply, message.t4));
            continue;
        }
        if (self->ended_) {
            result.failed += outstanding.size();
            break;
        }
        if (SteadyClock::now() >= deadline) {
            result.timed_out += outstanding.size();
            break;
        }
        co_await self->wait_until(deadline);
    }
    co_return result;
}

namespace {

std::string declined_text(const websocket::response_type& response) {
    std::string_view reason = response.reason();
    if (reason.empty()) reason = beast::http::obsolete_reason(response.result());
    return fmt::format("HTTP error: {} {}", response.result_int(), reason);
}

}  // namespace

// The WebSocket over a plain TCP socket or over TLS.
template <class Next>
class WsLinkOver final : public WsLink {
public:
    static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

    WsLinkOver(Strand strand, WsUrl url, const std::shared_ptr<asio::ssl::context>& tls)
        : WsLink(strand), resolver_(strand), url_(std::move(url)), ws_(make_stream(strand, tls)), tls_(tls) {}

private:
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
        auto self = std::static_pointer_cast<WsLinkOver>(shared_from_this());
        auto outcome = co_await self->open_steps();
        if (!self->open_outcome_) self->open_outcome_.emplace(std::move(outcome));
        self->notify();
    }

    asio::awaitable<common::Status> open_steps() {
        auto [resolve_ec, endpoints] = co_await resolver_.async_resolve(url_.host, std::to_string(url_.port),
                                                                        asio::as_tuple(asio::use_awaitable));
        if (resolve_ec)
            co_return common::Error(fmt::format("dns error: {}: {}", url_.host, resolve_ec.message()));
        // A resolution that outlived the deadline must not go on to connect.
        if (closed()) co_return common::Error("abandoned");

        auto [connect_ec, endpoint] =
            co_await asio::async_connect(socket(), endpoints, asio::as_tuple(asio::use_awaitable));
        (void)endpoint;
        if (connect_ec) {
            co_return common::Error(
                fmt::format("connecting to {}:{}: {}", url_.host, url_.port, connect_ec.message()));
        }
        boost::system::error_code option_ec;
        socket().set_option(tcp::no_delay(true), option_ec);
        if (option_ec) co_return common::Error(fmt::format("setting TCP_NODELAY: {}", option_ec.message()));
        socket().set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), option_ec);
        if (option_ec)
            co_return common::Error(fmt::format("setting the send buffer: {}", option_ec.message()));

        if constexpr (kTls) {
            SSL* ssl = ws_.next_layer().native_handle();
            if (auto named = name_wss_peer(ssl, url_.host); !named) co_return std::move(named).error();
            auto [tls_ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                      asio::as_tuple(asio::use_awaitable));
            if (tls_ec)
                co_return common::Error(fmt::format("tls handshake: {}", tls_failure_text(tls_ec, ssl)));
        }

        // A plain upgrade request: no user agent, no subprotocol.
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        websocket::response_type response;
        auto [handshake_ec] = co_await ws_.async_handshake(response, url_.host_header, url_.target,
                                                           asio::as_tuple(asio::use_awaitable));
        if (handshake_ec == websocket::error::upgrade_declined)
            co_return common::Error(declined_text(response));
        if (handshake_ec)
            co_return common::Error(fmt::format("websocket handshake: {}", handshake_ec.message()));

        ws_.binary(true);
        ws_.auto_fragment(false);
        ws_.read_message_max(kMessageLimit);
        // Ping, pong and close frames reach a waiting burst as messages that
        // are not replies; the stream itself answers pings and closes.
        ws_.control_callback([this](websocket::frame_type, beast::string_view) {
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

    static asio::awaitable<void> read_loop(std::shared_ptr<WsLinkOver> self) {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, size] = co_await self->ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            const std::int64_t t4 = realtime_ns();
            (void)size;
            if (ec) break;
            Incoming message;
            message.binary = self->ws_.got_binary();
            message.t4 = t4;
            const auto data = buffer.cdata();
            const auto* first = static_cast<const std::uint8_t*>(data.data());
            message.bytes.assign(first, first + data.size());
            buffer.consume(buffer.size());
            self->deliver(std::move(message));
        }
        self->end_of_stream();
    }

    asio::awaitable<boost::system::error_code> write_message(std::span<const std::uint8_t> bytes) override {
        auto [ec, size] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()),
                                                   asio::as_tuple(asio::use_awaitable));
        (void)size;
        co_return ec;
    }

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

}  // namespace transport

NativeWebSocket::NativeWebSocket(std::shared_ptr<transport::WsLink> link) : link_(std::move(link)) {}
NativeWebSocket::NativeWebSocket(NativeWebSocket&&) noexcept = default;

NativeWebSocket& NativeWebSocket::operator=(NativeWebSocket&& other) noexcept {
    if (this != &other) {
        NativeWebSocket dropped(std::move(*this));
        link_ = std::move(other.link_);
    }
    return *this;
}

NativeWebSocket::~NativeWebSocket() {
    if (!link_) return;
    const auto strand = link_->strand();
    boost::asio::post(strand, [link = std::move(link_)] { link->shut(); });
}

boost::asio::awaitable<common::Result<NativeWebSocket, TransportError>> NativeWebSocket::connect(
    std::string url, std::chrono::milliseconds timeout) {
    namespace asio = boost::asio;
    using transport::WsLinkOver;
    const auto deadline = transport::deadline_after(timeout);

    auto parsed = transport::parse_ws_url(url);
    if (!parsed) co_return TransportError::ConnectionFailed(parsed.error().one_line());
    std::shared_ptr<asio::ssl::context> tls;
    if (parsed->tls) {
        auto made = transport::make_wss_context();
        if (!made) co_return TransportError::ConnectionFailed(made.error().one_line());
        tls = std::move(*made);
    }

    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    std::shared_ptr<transport::WsLink> link;
    if (parsed->tls) {
        link = std::make_shared<WsLinkOver<asio::ssl::stream<transport::tcp::socket>>>(
            strand, std::move(*parsed), tls);
    } else {
        link = std::make_shared<WsLinkOver<transport::tcp::socket>>(strand, std::move(*parsed), tls);
    }
    auto opening = transport::WsLink::open(link, deadline);
    const auto outcome = co_await asio::co_spawn(strand, std::move(opening), asio::use_awaitable);
    if (!outcome.opened) co_return TransportError::ConnectionFailed(outcome.failure);
    co_return NativeWebSocket(std::move(link));
}

boost::asio::awaitable<PingRoundResult> NativeWebSocket::ping_parallel(std::uint64_t count,
                                                                       std::chrono::nanoseconds timeout) {
    PingRoundResult nothing;
    if (count == 0) co_return nothing;
    if (!link_) {
        nothing.failed = count;
        co_return nothing;
    }
    auto round = transport::WsLink::ping_round(link_, count, timeout);
    co_return co_await boost::asio::co_spawn(link_->strand(), std::move(round), boost::asio::use_awaitable);
}

}  // namespace bvtime_sync
