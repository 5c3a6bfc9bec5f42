/*
 * Tracks the smallest round trip within a time window, using a queue whose round trips rise
 * strictly from front to back.
 */
#include "bvtime_sync/sync/stats/rtt_floor.hpp"

#include "common/saturating.hpp"

namespace bvtime_sync {

void RttFloor::add_sample(std::int64_t t, std::int64_t rtt) {
    // An older entry that is no smaller can't be the minimum again while the newer one lives.
    while (!entries_.empty() && entries_.back().rtt >= rtt)
        entries_.pop_back();
    entries_.push_back({t, rtt});
    while (!entries_.empty() && common::saturating_sub(t, entries_.front().t) > window_ns_)
        entries_.pop_front();
    while (entries_.size() > max_entries)
        entries_.pop_front();
}

std::optional<std::int64_t> RttFloor::floor(std::int64_t now) const {
    for (const Entry& e : entries_) {
        // The first entry still inside the window is also the smallest such entry.
        if (common::saturating_sub(now, e.t) <= window_ns_) return e.rtt;
    }
    return std::nullopt;
}

}  // namespace bvtime_sync
