// Feeds arbitrary bytes to the ping reply decoder and the exchange arithmetic:
// a reply decodes exactly when it has 28 bytes or more, its T1 echo is the
// request encoding of itself, and after sanitising every exchange left has a
// round trip that is not negative and an offset, with no overflow on the way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "bvtime_protocol/ping.hpp"
#include "bvtime_sync/transport/round.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto reply = bvtime_protocol::decode_response(bytes);
    require(reply.has_value() == (size >= bvtime_protocol::reply_min_size));
    if (!reply) return 0;

    const auto request = bvtime_protocol::encode_request(reply->t1_echo);
    require(std::memcmp(request.data(), data, request.size()) == 0);

    // The bytes after the reply, when there are 8 more, stand for T4.
    std::int64_t t4 = 0;
    if (size >= 36) std::memcpy(&t4, data + 28, sizeof t4);

    bvtime_sync::PingRoundResult round;
    round.exchanges.push_back(bvtime_sync::RawExchange::from_reply(*reply, t4));
    round.exchanges.push_back(bvtime_sync::RawExchange::from_reply(*reply, reply->t1_echo));
    const auto removed = round.sanitize();
    require(removed + round.exchanges.size() == 2);
    require(round.failed == removed);
    for (const auto& exchange : round.exchanges) {
        const auto rtt = exchange.rtt_ns();
        require(rtt.has_value() && *rtt >= 0);
        require(exchange.offset_ns().has_value());
    }
    return 0;
}
