#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace bvtime_sync::transport::wt {

// QUIC variable-length integers (two high bits give the length: 1, 2, 4 or 8
// bytes), as HTTP/3 frames, settings, capsules and datagram prefixes use them.
inline constexpr std::uint64_t kVarintMax = (std::uint64_t{1} << 62) - 1;

struct DecodedVarint {
    std::uint64_t value;
    std::size_t length;
};

// None when `bytes` ends before the integer does.
inline std::optional<DecodedVarint> decode_varint(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    const std::size_t length = std::size_t{1} << (bytes[0] >> 6);
    if (bytes.size() < length) return std::nullopt;
    std::uint64_t value = bytes[0] & 0x3f;
    for (std::size_t i = 1; i < length; ++i)
        value = (value << 8) | bytes[i];
    return DecodedVarint{value, length};
}

// Values above kVarintMax cannot be encoded; callers only pass protocol
// constants and lengths of buffers they hold.
inline void append_varint(std::string& out, std::uint64_t value) {
    auto put = [&](unsigned bytes, std::uint8_t prefix) {
        for (unsigned i = 0; i < bytes; ++i) {
            auto byte = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
            if (i == 0) byte = static_cast<std::uint8_t>(byte | prefix);
            out.push_back(static_cast<char>(byte));
        }
    };
    if (value < (1u << 6)) {
        put(1, 0x00);
    } else if (value < (1u << 14)) {
        put(2, 0x40);
    } else if (value < (std::uint64_t{1} << 30)) {
        put(4, 0x80);
    } else {
        put(8, 0xc0);
    }
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace bvtime_sync::transport::wt
