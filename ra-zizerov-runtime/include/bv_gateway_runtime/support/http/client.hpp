#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace bv_gateway_runtime::http {

namespace detail {
class Exchange;
}

struct ClientOptions {
    // Total time for one request: name resolution, connection, TLS, sending,
    // the status line and the body together.
    std::chrono::milliseconds timeout{30000};
    // Body bytes kept; the rest is read and counted but not stored.
    std::size_t body_cap = 1 << 20;
};

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent with Content-Type "application/json" when present.
    std::optional<std::string> json_body;
};

struct Body {
    std::string bytes;             // the first body_cap bytes
    std::uint64_t total_size = 0;  // every byte received
    [[nodiscard]] bool truncated() const { return total_size > bytes.size(); }
};

// The status and headers of an answer whose body has not been read yet.
// Dropping it closes the connection without reading the body.
class Response {
public:
    Response(unsigned status, std::shared_ptr<detail::Exchange> exchange);
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    [[nodiscard]] unsigned status() const { return status_; }
    [[nodiscard]] bool is_success() const { return status_ >= 200 && status_ <= 299; }

    // Reads the body to its end within what is left of the request's time
    // limit. observer, when given, sees every piece as it arrives (the stored
    // and the uncounted alike), possibly on another thread, and never once
    // this call has returned; it runs under the client's observer gate, so
    // it must be quick, take no lock and never wait. Callable once.
    boost::asio::awaitable<common::Result<Body>> read_body(
        std::function<void(std::string_view)> observer = nullptr);

    // "HTTP status client error (404 Not Found) for url (...)", for callers
    // that report a refused status as an error.
    [[nodiscard]] common::Error status_error() const;

private:
    unsigned status_;
    std::shared_ptr<detail::Exchange> exchange_;
};

// One HTTP/1.1 client for http:// and https:// URLs. TLS is set up by
// common::tls: TLS 1.2 or later, the system's trust store, SNI and the
// host-name check (the address check for an IP literal), always verified. Redirects are not followed: a 3xx
// answer is returned as it is. Interim answers (1xx other than 101) before the final one are skipped, at most
// 16 of them. Each request uses a connection of its own.
class Client {
public:
    // Fails when the TLS context cannot be set up.
    static common::Result<Client> create(ClientOptions options);

    // Sends the request and reads the answer up to its headers. The error of a
    // request that got no status reads "error sending request for url (...)"
    // over the cause.
    boost::asio::awaitable<common::Result<Response>> send(Request request) const;

    [[nodiscard]] const ClientOptions& options() const { return options_; }

    struct Tls;  // the TLS context, shared by the client's requests

private:
    Client(ClientOptions options, std::shared_ptr<Tls> tls);

    ClientOptions options_;
    std::shared_ptr<Tls> tls_;
};

}  // namespace bv_gateway_runtime::http
