#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "bvtime_sync/platform.hpp"

namespace bvtime_sync {

// One published anchor: at monotonic time mono_ns the reference time was
// ref_ns (ns since the Unix epoch), and it runs at 1 + rate reference
// seconds per local second, uncertain by quality_ppm.
struct ClockAnchor {
    std::int64_t mono_ns = 0;
    std::int64_t ref_ns = 0;
    double rate = 0.0;
    double quality_ppm = 0.0;

    friend bool operator==(const ClockAnchor&, const ClockAnchor&) = default;
};

// What one publish writes besides the instant it anchors.
struct ClockPublication {
    // Service time minus wall time, ns.
    std::int64_t offset_ns = 0;
    // Fractional frequency correction (1 ppb = 1e-9).
    double rate = 0.0;
    double quality_ppm = 0.0;
    // The rate comes from a usable measured frequency or the stored seed.
    bool disciplined = false;
};

// The reference clock handed from the sync engine to every thread: one
// writer publishes anchors, any number of readers extrapolate the reference
// time from their own monotonic clock. Reads take no lock, allocate nothing
// and never block; a reader spins only while a publish is between its two
// sequence-counter increments. Copies of the handle share one record.
class SyncedClock {
public:
    explicit SyncedClock(std::shared_ptr<const platform::TimeSource> time = platform::system_time_source());

    // Anchors the clock at now (monotonic, then realtime) with the reference
    // time realtime + offset. One writer at a time: the engine's task.
    void publish(const ClockPublication& publication) noexcept;

    // The reference time now, ns: extrapolated from the last anchor, or,
    // before the first publish, the wall clock plus the last stored offset.
    [[nodiscard]] std::int64_t synced_now_predicted_ns() const noexcept;
    [[nodiscard]] bool is_disciplined() const noexcept;
    // +infinity when not disciplined, else the anchor's quality.
    [[nodiscard]] double drift_quality_ppm() const noexcept;
    [[nodiscard]] bool has_anchor() const noexcept;
    // A consistent copy of the last anchor; none before the first publish.
    [[nodiscard]] std::optional<ClockAnchor> anchor() const noexcept;

    [[nodiscard]] const platform::TimeSource& time_source() const noexcept;

private:
    struct Record;
    std::shared_ptr<Record> record_;
};

}  // namespace bvtime_sync
