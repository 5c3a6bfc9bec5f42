#include "web/connection.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "common/json/reader.hpp"

namespace bv_gateway_runtime::web {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::asio::redirect_error;
using boost::asio::use_awaitable;

constexpr std::uint64_t kMaxJsonBody = 2 * 1024 * 1024;
// A body that no handler reads is read and dropped up to this size; a larger
// one ends the connection after the reply.
constexpr std::uint64_t kMaxDiscardedBody = 64 * 1024;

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

struct Connection {
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    const ServerLimits& limits;

    boost::asio::awaitable<bool> write(const http::request<http::empty_body>& request, const Reply& reply,
                                       const std::string& allow, bool keep_alive) {
        boost::system::error_code error;
        stream.expires_after(limits.transfer_timeout);
        if (request.method() == http::verb::head) {
            http::response<http::empty_body> response{reply.status, request.version()};
            if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
            response.content_length(reply.body.size());
            response.keep_alive(keep_alive);
            co_await http::async_write(stream, response, redirect_error(use_awaitable, error));
        } else {
            http::response<http::string_body> response{reply.status, request.version()};
            if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
            if (!allow.empty()) response.set(http::field::allow, allow);
            response.body() = reply.body;
            response.prepare_payload();
            response.keep_alive(keep_alive);
            co_await http::async_write(stream, response, redirect_error(use_awaitable, error));
        }
        co_return !error;
    }

    // Tells a client that waits for leave to send its body to go on.
    boost::asio::awaitable<bool> continue_if_asked(const http::request<http::empty_body>& request) {
        const auto expect = header(request, http::field::expect);
        if (!expect || !beast::iequals(*expect, "100-continue")) co_return true;
        http::response<http::empty_body> go_on{http::status::continue_, request.version()};
        boost::system::error_code error;
        stream.expires_after(limits.transfer_timeout);
        co_await http::async_write(stream, go_on, redirect_error(use_awaitable, error));
        co_return !error;
    }

    // Reads the body of a request whose header has been read; a
    // ReadBody::Failed result carries the reply to send before closing.
    struct BodyRead {
        std::optional<std::string> body;
        Reply failure;
    };
    boost::asio::awaitable<BodyRead> read_body(http::request_parser<http::empty_body>& header_parser,
                                               std::uint64_t limit, bool limit_is_413) {
        if (header_parser.is_done()) co_return BodyRead{std::string(), {}};
        const auto declared = header_parser.content_length();
        const Reply too_large =
            text_reply(limit_is_413 ? http::status::payload_too_large : http::status::bad_request,
                       "Failed to buffer the request body: length limit exceeded");
        if (declared && *declared > limit) co_return BodyRead{std::nullopt, too_large};
        if (!co_await continue_if_asked(header_parser.get())) co_return BodyRead{std::nullopt, {}};
        http::request_parser<http::string_body> body_parser{std::move(header_parser)};
        body_parser.body_limit(limit);
        boost::system::error_code error;
        stream.expires_after(limits.transfer_timeout);
        co_await http::async_read(stream, buffer, body_parser, redirect_error(use_awaitable, error));
        if (error == http::error::body_limit) co_return BodyRead{std::nullopt, too_large};
        if (error) {
            co_return BodyRead{std::nullopt,
                               text_reply(http::status::bad_request,
                                          "Failed to buffer the request body: " + error.message())};
        }
        co_return BodyRead{std::move(body_parser.get().body()), {}};
    }
};

}  // namespace

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<ServerState> server) {
    struct Count {
        std::atomic<std::size_t>& connections;
        ~Count() { connections.fetch_sub(1); }
    } count{server->connections};

    Connection connection{beast::tcp_stream(std::move(socket)), {}, server->limits};
    bool first = true;
    for (;;) {
        boost::system::error_code error;
        if (!first && connection.buffer.size() == 0) {
            // Idle between requests: wait for the next one's first bytes.
            connection.stream.expires_after(server->limits.idle_timeout);
            const std::size_t read = co_await connection.stream.async_read_some(
                connection.buffer.prepare(4096), redirect_error(use_awaitable, error));
            if (error) co_return;
            connection.buffer.commit(read);
        }
        first = false;

        http::request_parser<http::empty_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(server->limits.max_header_bytes));
        parser.body_limit(boost::none);
        connection.stream.expires_after(server->limits.header_timeout);
        co_await http::async_read_header(connection.stream, connection.buffer, parser,
                                         redirect_error(use_awaitable, error));
        if (error == http::error::header_limit) {
            http::request<http::empty_body> blank;
            const Reply reply =
                text_reply(http::status::request_header_fields_too_large, "Request header too large");
            co_await connection.write(blank, reply, {}, false);
            co_return;
        }
        if (error == http::error::end_of_stream || error == beast::error::timeout) co_return;
        if (error) {
            http::request<http::empty_body> blank;
            co_await connection.write(blank, text_reply(http::status::bad_request, "Bad request"), {}, false);
            co_return;
        }
        const http::request<http::empty_body> request = parser.get();
        const std::string_view target(request.target().data(), request.target().size());
        const std::string_view path = target.substr(0, target.find('?'));

        Reply reply;
        std::string allow;
        bool body_unread = !parser.is_done();
        const RouteMatch match = find_route(routes(), request.method(), path);
        const bool changes_state =
            request.method() == http::verb::put || request.method() == http::verb::post;
        if (!server->guard.host_allowed(header(request, http::field::host))) {
            reply = text_reply(http::status::forbidden, "Host not allowed");
        } else if (!match.route && match.allow.empty()) {
            reply = empty_reply(http::status::not_found);
        } else if (!match.route) {
            reply = empty_reply(http::status::method_not_allowed);
            allow = match.allow;
        } else if (changes_state &&
                   RequestGuard::cross_site(
                       header(request, http::field::origin), header(request, http::field::host),
                       request["Sec-Fetch-Site"].empty()
                           ? std::nullopt
                           : std::optional<std::string_view>(request["Sec-Fetch-Site"]))) {
            reply = text_reply(http::status::forbidden, "Cross-site request refused");
        } else if (match.route->reads_json_body &&
                   !is_json_type(header(request, http::field::content_type))) {
            reply = text_reply(http::status::unsupported_media_type,
                               "Expected request with `Content-Type: application/json`");
        } else {
            const bool reads_json = match.route->reads_json_body;
            auto body = co_await connection.read_body(parser, reads_json ? kMaxJsonBody : kMaxDiscardedBody,
                                                      reads_json);
            if (!body.body) {
                if (!body.failure.content_type.empty())
                    co_await connection.write(request, body.failure, {}, false);
                co_return;
            }
            body_unread = false;
            common::json::Value document;
            bool parsed = true;
            if (reads_json) {
                auto read = common::json::parse(*body.body);
                if (read) {
                    document = std::move(*read);
                } else {
                    parsed = false;
                    reply =
                        text_reply(http::status::bad_request,
                                   "Failed to parse the request body as JSON: " + read.error().to_string());
                }
            }
            if (parsed) reply = co_await match.route->handler(server->api, std::move(document));
        }

        const bool keep_alive = request.keep_alive() && !body_unread;
        const bool written = co_await connection.write(request, reply, allow, keep_alive);
        if (!written || !keep_alive) {
            connection.stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
            co_return;
        }
    }
}

}  // namespace bv_gateway_runtime::web
