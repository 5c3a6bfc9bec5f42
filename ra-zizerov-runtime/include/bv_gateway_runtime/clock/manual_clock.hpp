#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "bvtime_sync/platform.hpp"

namespace bv_gateway_runtime {

// The bench clock: starts at a given reference time and runs with the
// monotonic clock for as long as it lives. Always locked, never seeded; it
// owns no task, no lock and no file.
class ManualClock final : public RefClock {
public:
    // Reads the monotonic clock once, now.
    explicit ManualClock(double start_ms, std::shared_ptr<const bvtime_sync::platform::TimeSource> time =
                                              bvtime_sync::platform::system_time_source());

    // The start value plus the time elapsed since construction.
    [[nodiscard]] std::optional<double> now_ref_ms() const noexcept override;
    // Uncertainties and age 0, locked.
    [[nodiscard]] bv_gateway_core::SourceClock source_clock() const override;
    [[nodiscard]] bool freq_from_seed() const override { return false; }
    // Nothing to stop.
    void stop() override {}

private:
    std::shared_ptr<const bvtime_sync::platform::TimeSource> time_;
    double start_ms_;
    std::int64_t started_mono_ns_;
};

}  // namespace bv_gateway_runtime
