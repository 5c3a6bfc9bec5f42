#pragma once

// Helpers shared by the exchange and pairing requests to the edge service.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bv_gateway_runtime/support/http/client.hpp"
#include "common/result.hpp"

namespace bv_gateway_runtime::provision::edge {

// A JSON request body; invalid UTF-8 in a text becomes U+FFFD instead of failing.
[[nodiscard]] std::string body_text(const nlohmann::json& body);

// The whole answer body, refused when it exceeds the client's body cap.
boost::asio::awaitable<common::Result<std::string>> read_whole_body(http::Response& response);

}  // namespace bv_gateway_runtime::provision::edge
