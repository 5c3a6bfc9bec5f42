/*
 * Small building blocks for the provisioning requests: JSON text, a complete response body, the
 * HTTP client and the service's URL.
 */
#include "provision/edge.hpp"

#include <fmt/format.h>

#include "bv_gateway_runtime/provision/exchange.hpp"
#include "common/broken_invariant.hpp"
#include "support/environment.hpp"

namespace bv_gateway_runtime::provision {

namespace asio = boost::asio;

namespace edge {

std::string body_text(const nlohmann::json& body) {
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<common::Result<std::string>> read_whole_body(http::Response& response) {
    auto body = co_await response.read_body();
    if (!body) co_return std::move(body).error();
    // A cut-off body is an error, so callers never parse a partial answer; the message gives the
    // full size and the part kept.
    if (body->truncated()) {
        co_return common::Error(fmt::format("response body of {} bytes exceeds the {} bytes accepted",
                                            body->total_size, body->bytes.size()));
    }
    co_return std::move(body->bytes);
}

}  // namespace edge

http::Client http_client() {
    http::ClientOptions options;
    options.timeout = kRequestTimeout;
    auto client = http::Client::create(options);
    // Failure here is handled as a broken invariant, not returned, so callers get a client without
    // a Result to check.
    if (!client)
        common::broken_invariant(fmt::format("building the HTTP client: {}", client.error().one_line()));
    return std::move(client).value();
}

std::string bootstrap_url() {
    return support::read_env("BV_GATEWAY_BOOTSTRAP", support::EnvRule::kNonEmptyText)
        .value_or(std::string(kDefaultBootstrapUrl));
}

// Drops every trailing slash of the base but adds none: "base//" and "/x" give "base/x", while
// "base" and "x" give "basex", so the path must bring its own slash.
std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    return std::string(base) + std::string(path);
}

}  // namespace bv_gateway_runtime::provision
