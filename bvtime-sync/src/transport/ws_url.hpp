#pragma once

#include <string_view>

#include "common/result.hpp"
#include "common/url.hpp"

namespace bvtime_sync::transport {

// An absolute ws:// or wss:// URL, split for one WebSocket handshake.
using WsUrl = common::SplitUrl;

// Fails on a relative or malformed URL, a scheme other than ws and wss, an
// empty host or a port out of range.
common::Result<WsUrl> parse_ws_url(std::string_view text);

}  // namespace bvtime_sync::transport
