/*
 * Names the two transports and lets a kind be printed through iostreams or fmt.
 */
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include <fmt/format.h>

namespace bvtime_sync {

// Which transport a connection runs on.
enum class TransportKind : std::uint8_t { WebSocket, WebTransport };

// "WebSocket" or "WebTransport".
std::string_view display_name(TransportKind kind) noexcept;

std::ostream& operator<<(std::ostream& os, TransportKind kind);

}  // namespace bvtime_sync

// Inheriting the string_view formatter supplies parse(), so width and alignment apply to the name:
// {:>12} pads "WebSocket" with three spaces.
template <>
struct fmt::formatter<bvtime_sync::TransportKind> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(bvtime_sync::TransportKind kind, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(bvtime_sync::display_name(kind), ctx);
    }
};
