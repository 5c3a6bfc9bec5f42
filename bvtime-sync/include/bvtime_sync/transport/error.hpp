#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace bvtime_sync {

// The failure of a transport operation. The detail of the first three kinds is
// the client library's message, already formatted.
class TransportError {
public:
    enum class Kind : std::uint8_t {
        ConnectionFailed,
        SendFailed,
        ReceiveFailed,
        Timeout,
        ConnectionClosed,
        InvalidResponse,
    };

    static TransportError ConnectionFailed(std::string detail) {
        return {Kind::ConnectionFailed, std::move(detail)};
    }
    static TransportError SendFailed(std::string detail) { return {Kind::SendFailed, std::move(detail)}; }
    static TransportError ReceiveFailed(std::string detail) {
        return {Kind::ReceiveFailed, std::move(detail)};
    }
    static TransportError Timeout() { return {Kind::Timeout, {}}; }
    static TransportError ConnectionClosed() { return {Kind::ConnectionClosed, {}}; }
    static TransportError InvalidResponse() { return {Kind::InvalidResponse, {}}; }

    Kind kind() const noexcept { return kind_; }
    // Empty for the kinds that carry none.
    const std::string& detail() const noexcept { return detail_; }

    // "connection failed: {}", "send failed: {}", "receive failed: {}",
    // "timeout", "connection closed" or "invalid response".
    std::string to_string() const;

    friend bool operator==(const TransportError&, const TransportError&) = default;

private:
    TransportError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

std::ostream& operator<<(std::ostream& os, const TransportError& error);

}  // namespace bvtime_sync

template <>
struct fmt::formatter<bvtime_sync::TransportError> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const bvtime_sync::TransportError& error, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
