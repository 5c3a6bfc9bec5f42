/*
 * Splits a ws or wss URL through common::split_url, supplying schemes and error wording.
 */
#include "transport/ws_url.hpp"

namespace bvtime_sync::transport {

common::Result<WsUrl> parse_ws_url(std::string_view text) {
    return common::split_url(text, "ws", "wss", "unsupported URL scheme: ", " (expected ws or wss)");
}

}  // namespace bvtime_sync::transport
