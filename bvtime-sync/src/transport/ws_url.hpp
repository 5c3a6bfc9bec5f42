#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace bvtime_sync::transport {

// An absolute ws:// or wss:// URL, split for one WebSocket handshake.
struct WsUrl {
    bool tls = false;
    std::string host;         // name or address, without IPv6 brackets
    std::uint16_t port = 0;   // 80 or 443 when the URL names none
    std::string target;       // path and query ("/" when the path is empty)
    std::string host_header;  // the Host header value
};

// Fails on a relative or malformed URL, a scheme other than ws and wss, an
// empty host or a port out of range.
common::Result<WsUrl> parse_ws_url(std::string_view text);

}  // namespace bvtime_sync::transport
