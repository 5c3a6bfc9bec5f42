#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace bv_gateway_runtime::http {

// An absolute http:// or https:// URL, split for sending one request.
struct Url {
    bool tls = false;
    std::string host;         // name or address, without IPv6 brackets
    std::uint16_t port = 0;   // the scheme's default when the URL names none
    std::string target;       // path and query ("/" when the path is empty)
    std::string host_header;  // the Host header value
};

// Fails on a relative or malformed URL, a scheme other than http and https,
// an empty host, or a port out of range.
common::Result<Url> parse_url(std::string_view text);

}  // namespace bv_gateway_runtime::http
