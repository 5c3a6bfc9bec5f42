/*
 * Supplies the system's monotonic and wall clocks as nanosecond counts behind TimeSource, and
 * steps a settable source forward or back. Results saturate at the int64 limits.
 */
#include "bvtime_sync/platform.hpp"

#include <time.h>

#include <limits>

#include "common/saturating.hpp"

namespace bvtime_sync::platform {
namespace {

std::int64_t read_ns(clockid_t clock) noexcept {
    timespec ts{};
    clock_gettime(clock, &ts);
    std::int64_t whole_seconds_ns = 0;
    // int64 nanoseconds hold about 9.22e9 seconds; past that the sign of the seconds picks the
    // limit.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), std::int64_t{1'000'000'000},
                               &whole_seconds_ns)) {
        return ts.tv_sec < 0 ? std::numeric_limits<std::int64_t>::min()
                             : std::numeric_limits<std::int64_t>::max();
    }
    return common::saturating_add(whole_seconds_ns, static_cast<std::int64_t>(ts.tv_nsec));
}

class SystemTimeSource final : public TimeSource {
public:
    [[nodiscard]] std::int64_t monotonic_ns() const noexcept override { return read_ns(CLOCK_MONOTONIC); }
    [[nodiscard]] std::int64_t realtime_ns() const noexcept override { return read_ns(CLOCK_REALTIME); }
};

}  // namespace

const std::shared_ptr<const TimeSource>& system_time_source() {
    // Built on the first call, which C++ makes thread-safe for a local static, and shared by all
    // callers.
    static const std::shared_ptr<const TimeSource> source = std::make_shared<SystemTimeSource>();
    return source;
}

void SettableTimeSource::advance_ns(std::int64_t ns) noexcept {
    // Both clocks take the same step, so their difference holds unless one saturates.
    set_monotonic_ns(common::saturating_add(monotonic_ns(), ns));
    set_realtime_ns(common::saturating_add(realtime_ns(), ns));
}

}  // namespace bvtime_sync::platform
