#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace bvtime_protocol {

// A ping request is the client's realtime clock at sending (T1, signed ns
// since the Unix epoch), 8 bytes big-endian.
inline constexpr std::size_t request_size = 8;

// A reply is T1 echoed, the service's reception time T2 and sending time T3
// (each 8 bytes big-endian) and 3 region bytes; anything after them is ignored.
inline constexpr std::size_t reply_min_size = 28;

using Request = std::array<std::uint8_t, request_size>;
using Region = std::array<std::uint8_t, 3>;

struct Reply {
    std::int64_t t1_echo = 0;
    std::uint64_t t2 = 0;
    std::uint64_t t3 = 0;
    Region region{};

    friend bool operator==(const Reply&, const Reply&) = default;
};

Request encode_request(std::int64_t t1) noexcept;

// None for fewer than reply_min_size bytes; any longer payload decodes.
std::optional<Reply> decode_response(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace bvtime_protocol
