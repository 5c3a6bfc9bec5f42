/*
 * Gives the display name of a transport kind, for direct use and for streams; a value outside the
 * enumeration reads as WebSocket.
 */
#include "bvtime_sync/transport/kind.hpp"

#include <ostream>

namespace bvtime_sync {

std::string_view display_name(TransportKind kind) noexcept {
    switch (kind) {
        case TransportKind::WebSocket:
            return "WebSocket";
        case TransportKind::WebTransport:
            return "WebTransport";
    }
    return "WebSocket";
}

std::ostream& operator<<(std::ostream& os, TransportKind kind) {
    return os << display_name(kind);
}

}  // namespace bvtime_sync
