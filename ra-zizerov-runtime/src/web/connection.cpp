#include "web/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "common/json/reader.hpp"

namespace bv_gateway_runtime::web {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::asio::redirect_error;
using boost::asio::use_awaitable;
using boost::asio::ip::tcp;

constexpr std::uint64_t kMaxJsonBody = 2 * 1024 * 1024;
// A body that no handler reads is read and dropped up to this size; a larger
// one ends the connection after the reply.
constexpr std::uint64_t kMaxDiscardedBody = 64 * 1024;
// A refusal's answer: how long its write may take, and how long the client
// is then given to read it before the close.
constexpr std::chrono::seconds kRefusalWrite{2};
constexpr std::chrono::seconds kLinger{1};
constexpr std::array<ExtraHeader, 1> kRetrySoon{{{"Retry-After", "1"}}};

std::optional<std::string_view> header(const http::request<http::empty_body>& request, http::field field) {
    const auto found = request.find(field);
    if (found == request.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

bool is_json_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    std::string_view type = content_type->substr(0, content_type->find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    std::string lower(type);
    for (auto& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "application/json") return true;
    return lower.starts_with("application/") && lower.ends_with("+json");
}

Reply text_reply(http::status status, std::string text) {
    return Reply{status, std::string(kTextType), std::move(text)};
}

Reply empty_reply(http::status status) {
    return Reply{status, {}, {}};
}

// What the server answers by itself, before any handler: the refusal, or
// none when the request goes on to its route.
struct Guarded {
    RouteMatch match;
    std::optional<Reply> refusal;
    // The Allow header of a 405.
    std::string allow;
    // The refusal ends the connection: where this request ends, and so where
    // the next one begins, is not known.
    bool close = false;
};

std::optional<std::string_view> fetch_site(const http::request<http::empty_body>& request) {
    const auto value = request["Sec-Fetch-Site"];
    if (value.empty()) return std::nullopt;
    return std::string_view(value.data(), value.size());
}

// A request that names its host or origin more than once, an HTTP/1.1
// request that names none, one whose Host is no single host with an
// optional numeric port, or a body in a transfer coding other than chunked
// alone (the only one the server reads).
std::optional<Reply> ambiguity(const http::request<http::empty_body>& request) {
    const std::size_t hosts = request.count(http::field::host);
    if (hosts > 1) return text_reply(http::status::bad_request, "Repeated Host header");
    if (hosts == 0 && request.version() >= 11)
        return text_reply(http::status::bad_request, "Missing Host header");
    if (const auto host = header(request, http::field::host); host && !named_host(*host))
        return text_reply(http::status::bad_request, "Invalid Host header");
    if (request.count(http::field::origin) > 1)
        return text_reply(http::status::bad_request, "Repeated Origin header");
    const auto codings = request.equal_range(http::field::transfer_encoding);
    if (codings.first == codings.second) return std::nullopt;
    std::size_t chunked = 0;
    std::size_t other = 0;
    for (auto field = codings.first; field != codings.second; ++field) {
        for (const auto coding : http::token_list(field->value())) {
            if (beast::iequals(coding, "chunked")) {
                ++chunked;
            } else {
                ++other;
            }
        }
    }
    if (chunked == 1 && other == 0) return std::nullopt;
    return text_reply(http::status::not_implemented, "Unsupported transfer coding");
}

// Guarding: an ambiguous request, the Host, the route and method, the origin
// of a request to the API and a JSON body's content type, in that order.
Guarded guard_request(const RequestGuard& guard, const http::request<http::empty_body>& request) {
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    Guarded guarded{find_route(routes(), request.method(), path), std::nullopt, {}};
    if (auto refusal = ambiguity(request)) {
        guarded.refusal = std::move(refusal);
        guarded.close = true;
    } else if (!guard.host_allowed(header(request, http::field::host))) {
        guarded.refusal = text_reply(http::status::forbidden, "Host not allowed");
    } else if (!guarded.match.route && guarded.match.allow.empty()) {
        guarded.refusal = empty_reply(http::status::not_found);
    } else if (!guarded.match.route) {
        guarded.refusal = empty_reply(http::status::method_not_allowed);
        guarded.allow = guarded.match.allow;
    } else if (guarded.match.route->path.starts_with("/api/") &&
               RequestGuard::other_origin(header(request, http::field::origin),
                                          header(request, http::field::host), fetch_site(request))) {
        guarded.refusal = text_reply(http::status::forbidden, "Cross-site request refused");
    } else if (guarded.match.route->reads_json_body &&
               !is_json_type(header(request, http::field::content_type))) {
        guarded.refusal = text_reply(http::status::unsupported_media_type,
                                     "Expected request with `Content-Type: application/json`");
    }
    return guarded;
}

template <class Response>
void set_reply_headers(Response& response, const Reply& reply, const std::string& allow, bool keep_alive) {
    if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
    for (const ExtraHeader& extra : reply.headers)
        response.set(extra.name, extra.value);
    if (!allow.empty()) response.set(http::field::allow, allow);
    response.keep_alive(keep_alive);
}

class Connection {
public:
    Connection(tcp::socket socket, std::shared_ptr<ServerState> server,
               std::shared_ptr<ConnectionSlots::Slot> slot)
        : stream_(std::move(socket)), server_(std::move(server)), slot_(std::move(slot)) {
        slot_->attach(&stream_);
    }
    ~Connection() {
        slot_->attach(nullptr);
        server_->slots.release(*slot_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Reading: waits for the next request and reads its header. False ends
    // the connection: the client closed it or was too slow, its slot was
    // given to another client, or the header was refused (and answered).
    boost::asio::awaitable<bool> read_header(bool first) {
        const ServerLimits& limits = server_->limits;
        if (!server_->slots.await_header(*slot_)) {
            if (buffer_.size() > 0) co_await refuse(busy_reply());
            co_return false;
        }
        slot_->reading(true);
        boost::system::error_code idle_error;
        if (!first && buffer_.size() == 0) {
            // Idle between requests: wait for the next one's first bytes.
            stream_.expires_after(limits.idle_timeout);
            const std::size_t read = co_await stream_.async_read_some(
                buffer_.prepare(4096), redirect_error(use_awaitable, idle_error));
            buffer_.commit(read);
        }
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
        parser_->body_limit(boost::none);
        boost::system::error_code error;
        if (!idle_error) {
            stream_.expires_after(limits.header_timeout);
            co_await http::async_read_header(stream_, buffer_, *parser_,
                                             redirect_error(use_awaitable, error));
        }
        slot_->reading(false);
        if (!server_->slots.busy(*slot_)) {
            // A request that has begun is answered; an idle client just closed.
            if (parser_->got_some() || buffer_.size() > 0) co_await refuse(busy_reply());
            co_return false;
        }
        if (idle_error || error == http::error::end_of_stream || error == beast::error::timeout)
            co_return false;
        if (error == http::error::header_limit) {
            co_await refuse(
                text_reply(http::status::request_header_fields_too_large, "Request header too large"));
            co_return false;
        }
        if (error) {
            co_await refuse(text_reply(http::status::bad_request, "Bad request"));
            co_return false;
        }
        co_return true;
    }

    [[nodiscard]] const http::request<http::empty_body>& request() const { return parser_->get(); }

    // Answering: reads the body its route needs (or drops a small one nobody
    // reads), runs the handler and writes the reply. False ends the
    // connection.
    boost::asio::awaitable<bool> answer(Guarded guarded) {
        const http::request<http::empty_body> request = parser_->get();
        bool body_unread = !parser_->is_done();
        Reply reply;
        if (guarded.refusal && guarded.close) {
            co_await refuse(*guarded.refusal);
            co_return false;
        }
        if (guarded.refusal) {
            reply = std::move(*guarded.refusal);
        } else if (guarded.match.route->reads_json_body) {
            auto body = co_await read_body(kMaxJsonBody);
            if (!body.body) {
                if (!body.failure.content_type.empty()) co_await refuse(body.failure);
                co_return false;
            }
            body_unread = false;
            auto document = common::json::parse(*body.body);
            if (document) {
                reply = co_await guarded.match.route->handler(server_->api, std::move(*document));
            } else {
                reply = text_reply(http::status::bad_request, "Failed to parse the request body as JSON: " +
                                                                  document.error().to_string());
            }
        } else {
            if (body_unread && parser_->content_length() && *parser_->content_length() <= kMaxDiscardedBody) {
                // Read and dropped so that the connection can serve the next request.
                auto body = co_await read_body(kMaxDiscardedBody);
                if (!body.body) {
                    if (!body.failure.content_type.empty()) co_await refuse(body.failure);
                    co_return false;
                }
                body_unread = false;
            }
            reply = co_await guarded.match.route->handler(server_->api, common::json::Value());
        }

        const bool keep_alive = request.keep_alive() && !body_unread;
        // Once its answer goes out the client may send its next request, so
        // it counts as waiting for one from here, not from when this coroutine
        // next runs: on a busy machine that can come after a later client's
        // whole exchange, and the later client would seem to have waited longer.
        if (keep_alive) (void)server_->slots.await_header(*slot_);
        const bool written = co_await write(request, reply, guarded.allow, keep_alive);
        if (!written || !keep_alive) {
            boost::system::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return false;
        }
        co_return true;
    }

private:
    boost::asio::awaitable<bool> write(const http::request<http::empty_body>& request, const Reply& reply,
                                       const std::string& allow, bool keep_alive) {
        boost::system::error_code error;
        stream_.expires_after(server_->limits.transfer_timeout);
        if (request.method() == http::verb::head) {
            http::response<http::empty_body> response{reply.status, request.version()};
            set_reply_headers(response, reply, allow, keep_alive);
            response.content_length(reply.body.size());
            co_await http::async_write(stream_, response, redirect_error(use_awaitable, error));
        } else {
            http::response<http::string_body> response{reply.status, request.version()};
            set_reply_headers(response, reply, allow, keep_alive);
            response.body() = reply.body;
            response.prepare_payload();
            co_await http::async_write(stream_, response, redirect_error(use_awaitable, error));
        }
        co_return !error;
    }

    // Answers a request that the connection will not serve, its slot given
    // back first.
    boost::asio::awaitable<void> refuse(const Reply& reply) {
        server_->slots.release(*slot_);
        co_await web::refuse(stream_, reply);
    }

    // Tells a client that waits for leave to send its body to go on.
    boost::asio::awaitable<bool> continue_if_asked(const http::request<http::empty_body>& request) {
        const auto expect = header(request, http::field::expect);
        if (!expect || !beast::iequals(*expect, "100-continue")) co_return true;
        http::response<http::empty_body> go_on{http::status::continue_, request.version()};
        boost::system::error_code error;
        stream_.expires_after(server_->limits.transfer_timeout);
        co_await http::async_write(stream_, go_on, redirect_error(use_awaitable, error));
        co_return !error;
    }

    // Reads the body of the request whose header has been read. Without a
    // body the result carries the reply to send before closing (no content
    // type: close without one).
    //
    // The body is due at the minimum rate from the end of its header: it
    // counts as having made no progress since the instant by which what has
    // come so far was due (which can lie ahead), and is cut off once it falls
    // further behind than the grace, or when its time is up. A client that
    // dribbles a large body holds its slot no longer than one that never
    // finishes a header, and loses it to a newcomer as soon.
    struct BodyRead {
        std::optional<std::string> body;
        Reply failure;
    };
    // Gives the buffer back its own bound when a body's read ends.
    class BufferBound {
    public:
        explicit BufferBound(beast::flat_buffer& buffer) : buffer_(buffer), own_(buffer.max_size()) {}
        BufferBound(const BufferBound&) = delete;
        BufferBound& operator=(const BufferBound&) = delete;
        ~BufferBound() { buffer_.max_size(own_); }

    private:
        beast::flat_buffer& buffer_;
        std::size_t own_;
    };
    boost::asio::awaitable<BodyRead> read_body(std::uint64_t limit) {
        if (parser_->is_done()) co_return BodyRead{std::string(), {}};
        const auto declared = parser_->content_length();
        const Reply too_large = text_reply(http::status::payload_too_large,
                                           "Failed to buffer the request body: length limit exceeded");
        if (declared && *declared > limit) co_return BodyRead{std::nullopt, too_large};
        // Due from here, and counted so before a client waiting for leave to
        // send it hears that it may.
        const auto began = ConnectionSlots::Clock::now();
        if (!server_->slots.reading_body(*slot_, began)) co_return BodyRead{std::nullopt, busy_reply()};
        const bool going_on = co_await continue_if_asked(parser_->get());
        if (!going_on) co_return BodyRead{std::nullopt, {}};
        http::request_parser<http::string_body> body_parser{std::move(*parser_)};
        parser_.reset();
        body_parser.body_limit(limit);
        const ServerLimits& limits = server_->limits;
        const auto time_up = began + limits.body_timeout;
        const auto rate = std::max<std::uint64_t>(limits.min_body_bytes_per_second, 1);
        // The stream's own time limit would close the socket, and leave no
        // way to answer: a timer of the strand cancels the read instead.
        // `reads` tells a timer that fired for a read already over from one
        // that fired for the read under way.
        struct Deadline {
            std::uint64_t reads = 0;
            bool passed = false;
        };
        auto deadline = std::make_shared<Deadline>();
        boost::asio::steady_timer timer(stream_.get_executor());
        stream_.expires_never();
        // The parser keeps in the buffer only what it cannot take yet: the
        // part of a chunk line or trailer read so far. Bounding the buffer
        // refuses an endless line once its bound has come, without reading
        // on. (What the header's read brought along may exceed the bound
        // until it has been parsed.)
        const BufferBound bound(buffer_);
        std::uint64_t received = 0;
        boost::system::error_code error;
        while (!body_parser.is_done()) {
            buffer_.max_size(std::max(limits.max_chunk_line_bytes, buffer_.size()));
            const auto due = began + std::chrono::nanoseconds(received * 1'000'000'000 / rate);
            if (!server_->slots.reading_body(*slot_, due)) break;
            timer.expires_at(std::min(due + limits.body_grace, time_up));
            timer.async_wait(
                [deadline, read = deadline->reads, slot = slot_](boost::system::error_code waited) {
                    if (waited || deadline->reads != read) return;
                    deadline->passed = true;
                    slot->cancel_read();
                });
            slot_->reading(true);
            received += co_await http::async_read_some(stream_, buffer_, body_parser,
                                                       redirect_error(use_awaitable, error));
            slot_->reading(false);
            ++deadline->reads;
            if (error) break;
        }
        timer.cancel();
        if (!server_->slots.busy(*slot_)) co_return BodyRead{std::nullopt, busy_reply()};
        if (!error) co_return BodyRead{std::move(body_parser.get().body()), {}};
        if (error == http::error::body_limit) co_return BodyRead{std::nullopt, too_large};
        if (error == http::error::buffer_overflow) {
            co_return BodyRead{std::nullopt,
                               text_reply(http::status::bad_request,
                                          fmt::format("Failed to buffer the request body: a chunk line "
                                                      "longer than {} bytes",
                                                      limits.max_chunk_line_bytes))};
        }
        const std::string reason = deadline->passed ? "it came too slowly" : error.message();
        co_return BodyRead{std::nullopt, text_reply(http::status::bad_request,
                                                    "Failed to buffer the request body: " + reason)};
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::shared_ptr<ServerState> server_;
    std::shared_ptr<ConnectionSlots::Slot> slot_;
};

}  // namespace

Reply busy_reply() {
    return Reply{http::status::service_unavailable, std::string(kTextType),
                 "Too many connections: try again in a moment", kRetrySoon};
}

boost::asio::awaitable<void> refuse(beast::tcp_stream& stream, const Reply& reply) {
    http::response<http::string_body> response{reply.status, 11};
    set_reply_headers(response, reply, {}, false);
    response.body() = reply.body;
    response.prepare_payload();
    boost::system::error_code error;
    stream.expires_after(kRefusalWrite);
    co_await http::async_write(stream, response, redirect_error(use_awaitable, error));
    if (error) co_return;
    // The client is given a moment to read the answer before the close, so
    // that a reset does not throw it away.
    stream.socket().shutdown(tcp::socket::shutdown_send, error);
    stream.expires_after(kLinger);
    std::array<char, 1024> drained{};
    while (!error)
        co_await stream.async_read_some(boost::asio::buffer(drained), redirect_error(use_awaitable, error));
}

boost::asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ServerState> server,
                                              std::shared_ptr<ConnectionSlots::Slot> slot) {
    const RequestGuard& guard = server->guard;
    Connection connection(std::move(socket), std::move(server), std::move(slot));
    for (bool first = true;; first = false) {
        if (!co_await connection.read_header(first)) co_return;
        Guarded guarded = guard_request(guard, connection.request());
        if (!co_await connection.answer(std::move(guarded))) co_return;
    }
}

}  // namespace bv_gateway_runtime::web
