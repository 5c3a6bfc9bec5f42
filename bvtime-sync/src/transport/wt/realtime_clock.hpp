#pragma once

#include <time.h>

#include <cstdint>

namespace bvtime_sync::transport::wt {

// The realtime (wall) clock as signed ns since the Unix epoch, the form of
// the pings' T1 and T4. 64 bits of ns hold dates up to the year 2262.
inline std::int64_t realtime_now_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace bvtime_sync::transport::wt
