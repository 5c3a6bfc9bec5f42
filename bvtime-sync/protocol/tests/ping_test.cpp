/*
 * Pins down the ping wire format in both directions: a request is a signed time in eight
 * big-endian bytes, and a reply is at least 28 bytes holding the echoed time, two service times
 * and a three-byte region. Each request case is also fed back through the decoder, so the two
 * sides must agree on sign and byte order.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "bvtime_protocol/ping.hpp"

namespace bvtime_protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A reply whose bytes count up from `first`, so each field shows where it was read.
Bytes counting(std::size_t size, std::uint8_t first = 1) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

TEST(PingRequest, IsTheSignedTimeBigEndian) {
    struct Case {
        std::int64_t t1;
        Request bytes;
    };
    const Case cases[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {1, {0, 0, 0, 0, 0, 0, 0, 1}},
        {0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
        {-1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {std::numeric_limits<std::int64_t>::min(), {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {std::numeric_limits<std::int64_t>::max(), {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_request(c.t1), c.bytes) << c.t1;
        // The service echoes the request as the reply's first 8 bytes.
        Bytes reply(c.bytes.begin(), c.bytes.end());
        // Zero padding brings the echo up to the shortest accepted reply; only t1_echo is checked.
        reply.resize(reply_min_size);
        EXPECT_EQ(decode_response(reply)->t1_echo, c.t1) << c.t1;
    }
}

TEST(PingReply, DecodesFromTwentyEightBytesOnAndIgnoresTheRest) {
    // counting(28) holds 1 to 28, so the fields start at offsets 0, 8, 16 and 24. The last byte,
    // 28, shows up in no field.
    const Reply expected{.t1_echo = 0x0102030405060708,
                         .t2 = 0x090a0b0c0d0e0f10,
                         .t3 = 0x1112131415161718,
                         .region = {0x19, 0x1a, 0x1b}};
    EXPECT_EQ(decode_response(counting(28)), expected);
    EXPECT_EQ(decode_response(counting(40)), expected);

    // 24 bytes hold all three times but no region; 27 hold the region too and are still one short.
    for (std::size_t size : {0u, 1u, 8u, 24u, 27u})
        EXPECT_EQ(decode_response(counting(size)), std::nullopt) << size;
}

TEST(PingReply, ReadsServiceTimesUnsignedAndAnyBytesAsValid) {
    Bytes reply(28, 0xff);
    const auto decoded = decode_response(reply);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->t1_echo, -1);
    EXPECT_EQ(decoded->t2, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(decoded->t3, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(decoded->region, (Region{0xff, 0xff, 0xff}));

    // All-0xff bytes read the same in either order. A lone 1 in the eighth byte settles it:
    // little-endian would give 1 << 56.
    Bytes one(28, 0);
    one[7] = 1;
    EXPECT_EQ(decode_response(one)->t1_echo, 1);
}

}  // namespace
}  // namespace bvtime_protocol
