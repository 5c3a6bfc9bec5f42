/*
 * Turns a transport error into text for messages and streams. The connection, send and receive
 * failures carry their detail; the other kinds have fixed wording.
 */
#include "bvtime_sync/transport/error.hpp"

#include <ostream>

namespace bvtime_sync {

std::string TransportError::to_string() const {
    switch (kind_) {
        case Kind::ConnectionFailed:
            return fmt::format("connection failed: {}", detail_);
        case Kind::SendFailed:
            return fmt::format("send failed: {}", detail_);
        case Kind::ReceiveFailed:
            return fmt::format("receive failed: {}", detail_);
        case Kind::Timeout:
            return "timeout";
        case Kind::ConnectionClosed:
            return "connection closed";
        case Kind::InvalidResponse:
            return "invalid response";
    }
    // Reached only if kind_ holds a value outside the listed ones; without a default case,
    // compilers can warn about a kind left out.
    return "invalid response";
}

std::ostream& operator<<(std::ostream& os, const TransportError& error) {
    return os << error.to_string();
}

}  // namespace bvtime_sync
