#pragma once

// What the engine task does with each round's report: the clock's quality
// record, the ever-disciplined latch, the seed file and the round log line.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "bv_gateway_core/protocol/source_clock.hpp"
#include "bv_gateway_runtime/clock/bvtime_clock.hpp"
#include "bvtime_sync/platform.hpp"
#include "bvtime_sync/sync/clock_update.hpp"
#include "clock/bvtime/freq_seed.hpp"

namespace bv_gateway_runtime::clock::bvtime {

// 0.5 × the first of the round's RTT floor, best windowed RTT, smoothed RTT
// and last RTT that is present, finite and positive; +infinity when the
// round is not locked or none qualifies.
[[nodiscard]] double offset_uncertainty_ms(const bvtime_sync::ClockUpdate& update);

// The quality that goes upstream, from the record, the published clock's
// frequency uncertainty and the monotonic time now.
[[nodiscard]] bv_gateway_core::SourceClock source_clock_of(const Quality& quality, double drift_quality_ppm,
                                                           std::int64_t now_mono_ns);

class RoundHandler {
public:
    RoundHandler(SharedQuality quality, std::shared_ptr<std::atomic<bool>> ever_disciplined,
                 std::optional<std::filesystem::path> seed_path,
                 std::shared_ptr<const bvtime_sync::platform::TimeSource> time);

    // Called on the engine task after every round.
    void on_clock_update(const bvtime_sync::ClockUpdate& update);

private:
    void save_seed_if_due(const bvtime_sync::ClockUpdate& update);

    SharedQuality quality_;
    std::shared_ptr<std::atomic<bool>> ever_disciplined_;
    std::optional<std::filesystem::path> seed_path_;
    std::shared_ptr<const bvtime_sync::platform::TimeSource> time_;
    std::optional<SeedSave> last_save_;
};

}  // namespace bv_gateway_runtime::clock::bvtime
