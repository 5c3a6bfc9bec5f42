/*
 * Computes round trip and clock offset from the four timestamps of a ping, and removes exchanges
 * whose numbers can't be right. Sums and differences are checked for overflow, and an overflow
 * gives no value instead of a wrong one.
 */
#include "bvtime_sync/transport/round.hpp"

#include <algorithm>
#include <limits>

namespace bvtime_sync {
namespace {

std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
    return out;
}

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

}  // namespace

RawExchange RawExchange::from_reply(const bvtime_protocol::Reply& reply, std::int64_t t4) noexcept {
    return RawExchange{.t1 = reply.t1_echo,
                       .t2 = static_cast<std::int64_t>(reply.t2),
                       .t3 = static_cast<std::int64_t>(reply.t3),
                       .t4 = t4,
                       .region = reply.region};
}

// Time on the wire only: the local span minus the server's. T1 to T4 of 100, 160, 170 and 130 give
// 30 - 10 = 20.
std::optional<std::int64_t> RawExchange::rtt_ns() const noexcept {
    const auto round_trip = checked_sub(t4, t1);
    const auto service = checked_sub(t3, t2);
    if (!round_trip || !service) return std::nullopt;
    return checked_sub(*round_trip, *service);
}

// The same timestamps give (330 - 230) / 2 = 50, the server being ahead; the division drops a half
// toward zero.
std::optional<std::int64_t> RawExchange::offset_ns() const noexcept {
    const auto service = checked_add(t2, t3);
    const auto local = checked_add(t1, t4);
    if (!service || !local) return std::nullopt;
    const auto twice = checked_sub(*service, *local);
    if (!twice) return std::nullopt;
    return *twice / 2;
}

bool RawExchange::is_sane() const noexcept {
    const auto service = checked_sub(t3, t2);
    const auto round_trip = checked_sub(t4, t1);
    if (!service || !round_trip) return false;
    // A server span that is negative or longer than the local one is impossible, so a sane
    // exchange has a round trip of at least 0.
    if (*service < 0 || *round_trip < *service) return false;
    return rtt_ns().has_value() && offset_ns().has_value();
}

std::uint64_t PingRoundResult::sanitize() {
    const auto insane =
        std::remove_if(exchanges.begin(), exchanges.end(), [](const RawExchange& e) { return !e.is_sane(); });
    const auto removed = static_cast<std::uint64_t>(exchanges.end() - insane);
    exchanges.erase(insane, exchanges.end());
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // A removed exchange counts as failed and as insane; both counters stop at the maximum instead
    // of wrapping.
    failed = removed > max - failed ? max : failed + removed;
    // Needs this->, because the local iterator hides the member.
    this->insane = removed > max - this->insane ? max : this->insane + removed;
    return removed;
}

}  // namespace bvtime_sync
