/*
 * Converts pings to and from big-endian bytes by shifting, independent of the host's byte order.
 */
#include "bvtime_protocol/ping.hpp"

#include <bit>

namespace bvtime_protocol {
namespace {

// The caller must pass at least 8 bytes; the indexing is unchecked.
std::uint64_t read_be64(std::span<const std::uint8_t> bytes) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

Request encode_request(std::int64_t t1) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(t1);
    Request out{};
    for (std::size_t i = 0; i < request_size; ++i) {
        // i = 0 shifts by 56, writing the top byte first; i = 7 shifts by 0.
        out[i] = static_cast<std::uint8_t>(bits >> (8 * (request_size - 1 - i)));
    }
    return out;
}

std::optional<Reply> decode_response(std::span<const std::uint8_t> bytes) noexcept {
    // Must precede the unchecked subspan and index reads below.
    if (bytes.size() < reply_min_size) return std::nullopt;
    Reply reply;
    reply.t1_echo = std::bit_cast<std::int64_t>(read_be64(bytes.subspan(0, 8)));
    reply.t2 = read_be64(bytes.subspan(8, 8));
    reply.t3 = read_be64(bytes.subspan(16, 8));
    reply.region = {bytes[24], bytes[25], bytes[26]};
    return reply;
}

}  // namespace bvtime_protocol
