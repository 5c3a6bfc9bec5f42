#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace bvtime_sync::transport::wt {

// The parts of an "https" URL a WebTransport session needs.
struct HttpsUrl {
    std::string host;  // without brackets for an IPv6 literal
    std::uint16_t port = 443;
    std::string authority;  // as sent in ":authority": host[:port], IPv6 literals bracketed
    std::string path;       // path and query, at least "/"
};

// Only "https" URLs with a host; no user information; no fragment is sent.
common::Result<HttpsUrl> parse_https_url(std::string_view text);

}  // namespace bvtime_sync::transport::wt
