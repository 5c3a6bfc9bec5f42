#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bvtime_protocol/ping.hpp"

namespace bvtime_sync {

// One answered ping. t1 and t4 are the client's realtime clock (ns since the
// Unix epoch) at sending and at reception; t2 and t3 the service's clock at
// reception and at sending.
struct RawExchange {
    std::int64_t t1 = 0;
    std::int64_t t2 = 0;
    std::int64_t t3 = 0;
    std::int64_t t4 = 0;
    bvtime_protocol::Region region{};

    // The service's unsigned timestamps are kept as signed ns, bit for bit.
    static RawExchange from_reply(const bvtime_protocol::Reply& reply, std::int64_t t4) noexcept;

    // (t4 - t1) - (t3 - t2); none when the arithmetic overflows.
    std::optional<std::int64_t> rtt_ns() const noexcept;
    // ((t2 + t3) - (t1 + t4)) / 2, truncated toward zero: service time minus
    // local realtime; none when the arithmetic overflows.
    std::optional<std::int64_t> offset_ns() const noexcept;

    // The service answered no earlier than it received, the round trip is not
    // negative, and the round trip and the offset can both be computed.
    bool is_sane() const noexcept;

    friend bool operator==(const RawExchange&, const RawExchange&) = default;
};

// The outcome of one burst of pings; failures are counts, never errors.
struct PingRoundResult {
    std::vector<RawExchange> exchanges;  // in the order the replies arrived
    std::uint64_t failed = 0;
    std::uint64_t timed_out = 0;
    // Replies that arrived but were dropped as not sane (counted in `failed`).
    std::uint64_t insane = 0;
    // The connection was closed when the round ended: no later round can run
    // on it.
    bool closed = false;

    // Removes the exchanges that are not sane, keeping the order of the rest,
    // adds their number to `failed` and `insane` and returns it. Every
    // exchange left has an rtt and an offset.
    std::uint64_t sanitize();
};

}  // namespace bvtime_sync
