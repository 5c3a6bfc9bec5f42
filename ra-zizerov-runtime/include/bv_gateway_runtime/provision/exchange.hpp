#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_runtime/support/http/client.hpp"
#include "common/result.hpp"

namespace bv_gateway_runtime {

// Short-lived session credentials from the edge service.
struct ExchangeBundle {
    std::string token;
    std::string authority_url;
    std::string display_id;
    std::string connector_id;
    std::uint64_t expires_in = 86400;  // seconds

    friend bool operator==(const ExchangeBundle&, const ExchangeBundle&) = default;
};

// The edge service said the pairing is revoked (HTTP 410). Not an error.
struct ExchangeRevoked {
    friend bool operator==(const ExchangeRevoked&, const ExchangeRevoked&) = default;
};

using ExchangeOutcome = std::variant<ExchangeBundle, ExchangeRevoked>;

namespace provision {

// The log target of the module.
inline constexpr std::string_view kLogTarget = "bv_gateway_runtime::provision";

// The edge-service origin used when BV_GATEWAY_BOOTSTRAP gives none.
inline constexpr std::string_view kDefaultBootstrapUrl = "https://edge.brenovalt.example";

// Time limit of every request to the edge service.
inline constexpr std::chrono::seconds kRequestTimeout{10};

// A new client for the edge service: 10 s per request, no redirects. A client
// that cannot be built is a broken invariant (common::BrokenInvariant).
[[nodiscard]] http::Client http_client();

// BV_GATEWAY_BOOTSTRAP when it is set, valid UTF-8 and not empty (as is),
// else the built-in origin. Read at every call.
[[nodiscard]] std::string bootstrap_url();

// The base URL without its trailing "/" (all of them), followed by `path`.
[[nodiscard]] std::string join_url(std::string_view base, std::string_view path);

// Trades a device token for session credentials: POSTs {"device_token": ...}
// to {base}/device/gateway/authority-token. 200 gives the bundle, 410
// revoked; errors: "exchange unreachable" (no status), "exchange HTTP {code}"
// (any other status), "exchange response shape" (the 200 body unreadable or
// not a bundle). Writes no log line and touches no shared state.
boost::asio::awaitable<common::Result<ExchangeOutcome>> exchange_authority_token(std::string base_url,
                                                                                 std::string device_token);

// The bundle read from an answer body, with the reader's error texts.
[[nodiscard]] common::Result<ExchangeBundle> read_exchange_bundle(std::string_view body);

}  // namespace provision
}  // namespace bv_gateway_runtime
