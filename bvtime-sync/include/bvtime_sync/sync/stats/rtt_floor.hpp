#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace bvtime_sync {

// The smallest round-trip time seen within a time window, kept in amortised
// constant time by a queue whose round trips strictly increase from front to
// back.
class RttFloor {
public:
    static constexpr std::size_t max_entries = 4096;

    explicit RttFloor(std::int64_t window_ns) : window_ns_(window_ns) {}

    // t is the monotonic time of the sample, ns.
    void add_sample(std::int64_t t, std::int64_t rtt);
    // The smallest round trip no older than the window at `now`; none when
    // every entry is older.
    [[nodiscard]] std::optional<std::int64_t> floor(std::int64_t now) const;

    void clear() { entries_.clear(); }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::int64_t t;
        std::int64_t rtt;
    };

    std::deque<Entry> entries_;
    std::int64_t window_ns_;
};

}  // namespace bvtime_sync
