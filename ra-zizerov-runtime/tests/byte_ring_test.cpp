/*
 * Checks a byte ring that takes a record in two parts, stores it whole or not at all, and gives
 * the bytes back in order. One test wraps a record around the end on a single thread; the other
 * runs one writer against one reader.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "midi/byte_ring.hpp"

namespace {

using bv_gateway_runtime::midi::port_layer::ByteRing;

TEST(ByteRing, TakesWholeRecordsOnlyAndWrapsAround) {
    // The first 7-byte record leaves 3 bytes free, so a second one has to wrap.
    ByteRing ring(10);
    const std::uint8_t head[2] = {1, 2};
    const std::uint8_t body[5] = {3, 4, 5, 6, 7};
    ASSERT_TRUE(ring.write(head, 2, body, 5));
    EXPECT_FALSE(ring.write(head, 2, body, 2));  // 4 bytes do not fit in the 3 left
    EXPECT_EQ(ring.readable(), 7u);
    std::uint8_t out[7] = {};
    ring.peek(out, 2);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(ring.readable(), 7u);
    ring.read(out, 7);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 7), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    // This record crosses the end of the storage.
    ASSERT_TRUE(ring.write(body, 5, head, 2));
    ring.read(out, 7);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 7), (std::vector<std::uint8_t>{3, 4, 5, 6, 7, 1, 2}));
    EXPECT_EQ(ring.readable(), 0u);
}

TEST(ByteRing, AConsumerThreadSeesEveryRecordIntactAndInOrder) {
    ByteRing ring(64);
    constexpr std::uint32_t kRecords = 20000;
    std::thread producer([&] {
        for (std::uint32_t i = 0; i < kRecords;) {
            // The complement lets the reader notice a record mixed from two writes.
            const std::uint32_t check = ~i;
            if (ring.write(&i, sizeof i, &check, sizeof check)) {
                // Moves on only after a successful write, so a full ring delays a record but never
                // skips it.
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::uint32_t expected = 0;
    while (expected < kRecords) {
        // Waits for a whole 8-byte record before reading.
        if (ring.readable() < 8) {
            std::this_thread::yield();
            continue;
        }
        std::uint32_t record[2];
        ring.read(record, sizeof record);
        ASSERT_EQ(record[0], expected);
        ASSERT_EQ(record[1], ~expected);
        ++expected;
    }
    producer.join();
}

}  // namespace
