// Feeds arbitrary text to the client-configuration envelope reader and applies
// what reads: only JSON texts read as envelopes, an applied envelope leaves the
// clamped values in their ranges, and the effective endpoint list is never
// empty and fully grouped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>

#include "bvtime_sync/config.hpp"
#include "bvtime_sync/envelope.hpp"
#include "common/json/reader.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool within(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
    return value >= low && value <= high;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto envelope = bvtime_sync::ConfigEnvelope::parse(text);
    if (!envelope) {
        require(envelope.error().position().has_value());
        return 0;
    }
    require(common::json::parse(text).ok());

    bvtime_sync::SyncConfig config;
    const bvtime_sync::SyncConfig before = config;
    const bool applied = bvtime_sync::envelope::apply_envelope_to_config(*envelope, config);
    require(applied == (envelope->v == 1));
    if (!applied) {
        require(config == before);
    } else {
        require(within(config.calibration_round_gap_ms, 10, 5000));
        require(within(config.calibration_backoff_max_ms, config.calibration_round_gap_ms, 30000));
        require(within(config.monitoring_interval_ms, 1000, 60000));
        require(within(config.pings_per_round_wt, 1, 32) && within(config.pings_per_round_ws, 1, 32));
    }
    const auto list = config.effective_endpoints();
    require(!list.empty());
    for (const auto& endpoint : list)
        require(endpoint.group.has_value() && (endpoint.wt || endpoint.ws));
    return 0;
}
