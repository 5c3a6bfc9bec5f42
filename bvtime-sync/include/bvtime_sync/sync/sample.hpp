#pragma once

#include <cstdint>

namespace bvtime_sync {

// What the estimators take from one accepted exchange, both in signed ns:
// the round-trip time (T4 − T1) − (T3 − T2) and the offset
// ((T2 + T3) − (T1 + T4)) / 2, service time minus local realtime.
struct SamplePair {
    std::int64_t rtt = 0;
    std::int64_t offset = 0;

    friend bool operator==(const SamplePair&, const SamplePair&) = default;
};

}  // namespace bvtime_sync
