/*
 * Sends one HTTP or HTTPS request over a connection of its own and gives the answer in two steps,
 * the head first and the body on request. Client::send parses the URL, fixes a deadline and
 * creates an Exchange, which resolves, connects, makes the TLS handshake for https, writes the
 * request and reads as far as the final head. The Response then holds that Exchange, with its
 * connection, parser and buffered bytes, and Response::read_body reads on from there. Both phases
 * run through with_deadline against the one deadline set in send, so time the caller lets pass
 * between them counts against the body.
 */
#include "bv_gateway_runtime/support/http/client.hpp"

#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bv_gateway_runtime/support/http/url.hpp"
#include "bv_gateway_runtime/support/signal.hpp"
#include "common/tls_client.hpp"
#include "common/version.hpp"
#include "support/timeout_scale.hpp"

namespace bv_gateway_runtime::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using common::Error;
using common::Result;

namespace {

const std::string& user_agent() {
    static const std::string text = fmt::format("ra-zizerov/{}", common::kProgramVersion);
    return text;
}

// Interim (1xx) answers skipped before the final one; a peer that sends more
// is not answering.
constexpr unsigned kMaxInterimResponses = 16;

Error timed_out() {
    return Error("operation timed out");
}

}  // namespace

// Shared by a Client and the exchanges it starts: each Exchange holds its own reference, so a
// request still winding down can outlive the Client.
struct Client::Tls {
    std::shared_ptr<asio::ssl::context> context;
};

namespace detail {

// Hands the pieces of a body to the caller's observer while the caller waits
// for them. The reads go on on the request's strand after a caller that gave
// up at the time limit has returned, while the observer may refer to that
// caller's state: once shut, the gate passes nothing on, and shutting waits
// for a piece being passed on another thread.
class ObserverGate {
public:
    explicit ObserverGate(std::function<void(std::string_view)> observer) : observer_(std::move(observer)) {}

    // The lock is held while the observer runs, which is what makes shut wait for it. A slow
    // observer can therefore hold up a caller past its deadline. An empty observer is allowed and
    // gets nothing.
    void pass(std::string_view piece) {
        std::lock_guard lock(mutex_);
        if (observer_) observer_(piece);
    }

    void shut() {
        // Declared before the lock, so destroyed after it: whatever the observer captured is
        // released with the mutex already free.
        std::function<void(std::string_view)> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(observer_);
    }

private:
    std::mutex mutex_;
    std::function<void(std::string_view)> observer_;
};

// The connection and parser state of one request. Every socket operation runs
// on the strand; the caller waits for each phase with the request's deadline
// and, when it passes, closes the connection and gives up without waiting for
// the phase (name resolution cannot be interrupted).
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(const asio::any_io_executor& executor, std::shared_ptr<Client::Tls> tls, Url url,
             std::string url_text, std::chrono::steady_clock::time_point deadline, std::size_t body_cap)
        : strand_(asio::make_strand(executor)),
          resolver_(strand_),
          socket_(strand_),
          tls_context_(std::move(tls)),
          url_(std::move(url)),
          url_text_(std::move(url_text)),
          deadline_(deadline),
          body_cap_(body_cap) {
        // Without TLS the stream stays empty, and the other methods take that as the sign to use
        // socket_ directly. With TLS, socket_ stays unused and the stream owns its own socket on
        // the same strand.
        if (url_.tls) tls_stream_.emplace(strand_, *tls_context_->context);
    }

    const std::string& url_text() const { return url_text_; }

    static asio::awaitable<Result<unsigned>> open(std::shared_ptr<Exchange> self, Request request) {
        co_return co_await self->with_deadline<unsigned>(
            [](std::shared_ptr<Exchange> me, Request req) -> asio::awaitable<Result<unsigned>> {
                // The lambda captures nothing and takes its state as parameters, which are kept in
                // the coroutine's frame. Captures would live in the lambda object, which is gone
                // while an abandoned phase may still be running.
                co_return co_await me->send_and_read_head(std::move(req));
            }(self, std::move(request)));
    }

    static asio::awaitable<Result<Body>> read_body(std::shared_ptr<Exchange> self,
                                                   std::function<void(std::string_view)> observer) {
        // Owned jointly with the phase, which may still call pass after this coroutine has
        // returned; by then the gate is shut and the piece goes nowhere.
        auto gate = std::make_shared<ObserverGate>(std::move(observer));
        // Shut on every way out, before the caller's state can go.
        struct ShutGate {
            std::shared_ptr<ObserverGate> gate;
            ~ShutGate() { gate->shut(); }
        } shut_gate{gate};
        co_return co_await self->with_deadline<Body>(
            [](std::shared_ptr<Exchange> me, std::shared_ptr<ObserverGate> pieces) -> asio::awaitable<Result<Body>> {
                if (me->tls_stream_) co_return co_await me->read_body_from(*me->tls_stream_, std::move(pieces));
                co_return co_await me->read_body_from(me->socket_, std::move(pieces));
            }(self, gate));
    }

    // True for the first call and false from then on. Reading uses up the parser and the buffer,
    // so a read that failed or timed out spends the one turn as well.
    bool take_body_read() { return !std::exchange(body_taken_, true); }

private:
    // Where a phase leaves its outcome for the waiting caller. The result must be set before done
    // is notified, since the caller dereferences it as soon as it wakes.
    template <class R>
    struct PhaseSlot {
        Signal done;
        std::optional<Result<R>> result;
    };

    // Runs a phase on the strand and waits for it on the caller's own executor. The slot is shared
    // because the phase may finish after the caller has given up; its late result is then dropped
    // with the slot.
    template <class R>
    asio::awaitable<Result<R>> with_deadline(asio::awaitable<Result<R>> phase) {
        auto slot = std::make_shared<PhaseSlot<R>>();
        asio::co_spawn(
            strand_,
            [](std::shared_ptr<PhaseSlot<R>> s, asio::awaitable<Result<R>> p) -> asio::awaitable<void> {
                s->result.emplace(co_await std::move(p));
                s->done.notify();
            }(slot, std::move(phase)),
            [slot](std::exception_ptr failure) {
                // A phase that ended normally has already stored its result and notified. One that
                // threw has done neither, and without the steps below the caller would wait out
                // the deadline and report a timeout instead of the real cause.
                if (!failure) return;
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    slot->result.emplace(Error(e.what()));
                }
                slot->done.notify();
            });
        const auto remaining = deadline_ - std::chrono::steady_clock::now();
        // A deadline already past becomes a wait of zero. A phase that ends before the wait begins
        // is not missed, because Signal keeps a permit when it is notified with nobody waiting.
        const auto wait = std::max(remaining, std::chrono::steady_clock::duration::zero());
        const bool finished = co_await slot->done.wait_for(wait);
        if (!finished) {
            // Posted rather than called, as the caller is not on the strand and the phase may be
            // using the socket there. The captured reference keeps the Exchange alive until the
            // close has run.
            asio::post(strand_, [self = shared_from_this()] { self->close(); });
            co_return timed_out();
        }
        co_return std::move(*slot->result);
    }

    // On the strand, like every step of a phase, so the flag needs no lock.
    void close() {
        abandoned_ = true;
        resolver_.cancel();
        boost::system::error_code ignored;
        lowest_socket().close(ignored);
    }

    // The TCP socket in use, beneath TLS or plain. Connecting and closing go through this, so
    // neither has to tell the two cases apart.
    tcp::socket& lowest_socket() { return tls_stream_ ? tls_stream_->next_layer() : socket_; }

    asio::awaitable<Result<unsigned>> send_and_read_head(Request request) {
        // Here and below, as_tuple makes asio return failures as values, so each step can put its
        // own wording to the error.
        auto [resolve_ec, endpoints] = co_await resolver_.async_resolve(url_.host, std::to_string(url_.port),
                                                                        asio::as_tuple(asio::use_awaitable));
        if (resolve_ec) co_return Error(fmt::format("dns error: {}: {}", url_.host, resolve_ec.message()));
        // A resolution that outlived the deadline must not go on to connect
        // and send the request after the caller gave up.
        if (abandoned_) co_return timed_out();

        auto [connect_ec, endpoint] =
            co_await asio::async_connect(lowest_socket(), endpoints, asio::as_tuple(asio::use_awaitable));
        if (connect_ec) {
            co_return Error(
                fmt::format("connecting to {}:{}: {}", url_.host, url_.port, connect_ec.message()));
        }
        (void)endpoint;

        if (tls_stream_) {
            // Has to come before the handshake, and a failure here ends the phase before the
            // handshake starts.
            if (auto prepared = prepare_tls(); !prepared) co_return std::move(prepared).error();
            auto [handshake_ec] = co_await tls_stream_->async_handshake(asio::ssl::stream_base::client,
                                                                        asio::as_tuple(asio::use_awaitable));
            if (handshake_ec) {
                co_return common::tls::handshake_failure(handshake_ec, tls_stream_->native_handle());
            }
            co_return co_await write_and_read_head(*tls_stream_, std::move(request));
        }
        co_return co_await write_and_read_head(socket_, std::move(request));
    }

    common::Status prepare_tls() { return common::tls::name_peer(tls_stream_->native_handle(), url_.host); }

    template <class Stream>
    asio::awaitable<Result<unsigned>> write_and_read_head(Stream& stream, Request request) {
        namespace http = beast::http;
        http::request<http::string_body> message;
        message.method_string(request.method);
        message.target(url_.target);
        message.version(11);
        message.set(http::field::host, url_.host_header);
        message.set(http::field::user_agent, user_agent());
        message.set(http::field::accept, "*/*");
        if (request.json_body) {
            message.set(http::field::content_type, "application/json");
            message.body() = std::move(*request.json_body);
        }
        // Derives the Content-Length header from the body, so it must follow the method and the
        // body being set.
        message.prepare_payload();

        auto [write_ec, written] =
            co_await http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
        if (write_ec) co_return Error(fmt::format("writing the request: {}", write_ec.message()));
        (void)written;

        // Interim answers (100 Continue, 103 Early Hints, ...) carry no body
        // and come before the final one, each to be read with a fresh parser.
        // 101 is final: nothing here asks to switch protocols, so it reaches
        // the caller as an unexpected status.
        for (unsigned interim = 0;; ++interim) {
            parser_.emplace();
            // Lifts Beast's default limit on body size. A large body is read to its end, and
            // read_body_from bounds what is kept in memory instead.
            parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
            auto [read_ec, read] = co_await http::async_read_header(stream, buffer_, *parser_,
                                                                    asio::as_tuple(asio::use_awaitable));
            if (read_ec) co_return Error(fmt::format("reading the response head: {}", read_ec.message()));
            (void)read;
            const auto status = static_cast<unsigned>(parser_->get().result_int());
            if (status < 100 || status > 199 || status == 101) co_return status;
            // Interim answers counted 0 to 15 are skipped; a seventeenth, met when the count is
            // 16, ends the request with an error.
            if (interim == kMaxInterimResponses) {
                co_return Error(fmt::format("reading the response head: more than {} interim responses",
                                            kMaxInterimResponses));
            }
        }
    }

    template <class Stream>
    asio::awaitable<Result<Body>> read_body_from(Stream& stream, std::shared_ptr<ObserverGate> observer) {
        namespace http = beast::http;
        Body body;
        std::array<char, 8192> chunk{};
        // A response without a body is done once its head is read, so the loop is not entered and
        // the observer is not called.
        while (!parser_->is_done()) {
            // Beast moves the pointer and lowers the size as it fills the buffer, so both are set
            // afresh for each read.
            parser_->get().body().data = chunk.data();
            parser_->get().body().size = chunk.size();
            auto [ec, read] =
                co_await http::async_read(stream, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
            (void)read;
            // Means only that the chunk is full while more body follows, which is the normal end
            // of a round here.
            if (ec == http::error::need_buffer) ec = {};
            // What was collected so far is discarded with the error, although the observer has
            // already seen those pieces.
            if (ec) co_return Error(ec.message());
            const std::size_t got = chunk.size() - parser_->get().body().size;
            const std::string_view piece(chunk.data(), got);
            observer->pass(piece);
            body.total_size += got;
            // The cap limits the copy kept, not the reading. With a cap of 10000, a body of 20000
            // bytes comes as 8192, 8192 and 3616: bytes takes 8192, then 1808, then nothing, while
            // total_size reaches 20000.
            if (body.bytes.size() < body_cap_)
                body.bytes.append(piece.substr(0, body_cap_ - body.bytes.size()));
        }
        co_return body;
    }

    // Must stay ahead of the resolver and the socket, which are constructed from it in declaration
    // order.
    asio::strand<asio::any_io_executor> strand_;
    tcp::resolver resolver_;
    tcp::socket socket_;
    std::shared_ptr<Client::Tls> tls_context_;
    std::optional<asio::ssl::stream<tcp::socket>> tls_stream_;
    Url url_;
    std::string url_text_;
    std::chrono::steady_clock::time_point deadline_;
    std::size_t body_cap_;
    // Kept across parsers and phases: reading a head may also take in bytes of the next answer or
    // of the body, and these would be lost with a fresh buffer.
    beast::flat_buffer buffer_;
    // The final answer's, once the head is read.
    std::optional<beast::http::response_parser<beast::http::buffer_body>> parser_;
    bool body_taken_ = false;
    bool abandoned_ = false;
};

}  // namespace detail

// Holding the Exchange keeps the connection open for read_body. A moved-from Response holds none,
// so neither read_body nor status_error may be called on it.
Response::Response(unsigned status, std::shared_ptr<detail::Exchange> exchange)
    : status_(status), exchange_(std::move(exchange)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

asio::awaitable<Result<Body>> Response::read_body(std::function<void(std::string_view)> observer) {
    if (!exchange_->take_body_read())
        co_return Error("error reading response body").context("body already read");
    auto body = co_await detail::Exchange::read_body(exchange_, std::move(observer));
    co_return std::move(body).context("error reading response body");
}

// Does not check that the status is a failure; that is the caller's decision. A 404 gives "client
// error (404 Not Found)", a 302 "status (302 Found)", and a code Beast has no reason for, such as
// 599, just its number: "server error (599)".
Error Response::status_error() const {
    const auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status_));
    const std::string status = reason == "<unknown-status>"
                                   ? std::to_string(status_)
                                   : fmt::format("{} {}", status_, std::string_view(reason));
    const char* kind = status_ >= 500 && status_ <= 599   ? "server error"
                       : status_ >= 400 && status_ <= 499 ? "client error"
                                                          : "status";
    return Error(fmt::format("HTTP status {} ({}) for url ({})", kind, status, exchange_->url_text()));
}

Client::Client(ClientOptions options, std::shared_ptr<Tls> tls) : options_(options), tls_(std::move(tls)) {}

// The TLS context is made up front, even if only plain http follows, so its failure shows here and
// Exchange can use the context unchecked.
Result<Client> Client::create(ClientOptions options) {
    auto context = common::tls::client_context();
    if (!context) return std::move(context).error();
    return Client(options, std::make_shared<Tls>(Tls{std::move(*context)}));
}

asio::awaitable<Result<Response>> Client::send(Request request) const {
    // Copied because the request is moved into the phase, while later errors still have to name
    // the URL.
    const std::string url_text = request.url;
    const auto sending = [&](Error cause) {
        return std::move(cause).context(fmt::format("error sending request for url ({})", url_text));
    };

    auto url = parse_url(url_text);
    if (!url)
        co_return Error(std::move(url).error()).context(fmt::format("builder error for url ({})", url_text));

    const auto limit = support::scaled_limit(options_.timeout);
    // Fixed before resolving starts and handed to the Exchange, so the limit spans the whole
    // request rather than each step.
    const auto deadline = std::chrono::steady_clock::now() + limit;

    auto executor = co_await asio::this_coro::executor;
    auto exchange = std::make_shared<detail::Exchange>(executor, tls_, std::move(*url), url_text, deadline,
                                                       options_.body_cap);
    auto status = co_await detail::Exchange::open(exchange, std::move(request));
    if (!status) co_return sending(std::move(status).error());
    // Any final status counts as success here, 404 and 500 included, and redirects are not
    // followed; the caller judges the status.
    co_return Response(*status, std::move(exchange));
}

}  // namespace bv_gateway_runtime::http
