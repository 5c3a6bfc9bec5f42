/*
 * Turns the configuration into the list of endpoints to connect to, and forces timing and count
 * settings into their allowed ranges. An explicit endpoint list replaces the single-URL settings
 * entirely, and both routes end in endpoints::build_effective.
 */
#include "bvtime_sync/config.hpp"

#include <algorithm>

namespace bvtime_sync {

std::vector<Endpoint> SyncConfig::effective_endpoints() const {
    if (!endpoints.empty()) return endpoints::build_effective(endpoints, hosts);

    std::vector<Endpoint> single;
    // With prefer_webtransport off the wt URL is ignored, so if ws_url is unset too there is no
    // primary entry.
    const auto wt = prefer_webtransport ? wt_url : std::nullopt;
    if (wt || ws_url) {
        single.push_back(
            Endpoint{.id = "primary", .wt = wt, .ws = ws_url, .group = std::nullopt, .weight = 100});
    }
    if (ws_fallback_url) {
        single.push_back(Endpoint{.id = "ws-fallback",
                                  .wt = std::nullopt,
                                  .ws = ws_fallback_url,
                                  .group = std::nullopt,
                                  .weight = 50});
    }
    return endpoints::build_effective(std::move(single), hosts);
}

void SyncConfig::clamp_after_envelope() {
    calibration_round_gap_ms = std::clamp<std::uint64_t>(calibration_round_gap_ms, 10, 5000);
    // The gap is this range's lower bound, so it must be clamped first: a gap of 9000 becomes
    // 5000, and a backoff of 100 then rises to 5000.
    calibration_backoff_max_ms =
        std::clamp<std::uint64_t>(calibration_backoff_max_ms, calibration_round_gap_ms, 30000);
    monitoring_interval_ms = std::clamp<std::uint64_t>(monitoring_interval_ms, 1000, 60000);
    ping_timeout_ms = std::clamp<std::uint64_t>(ping_timeout_ms, 250, 30000);
    connect_timeout_ms = std::clamp<std::uint64_t>(connect_timeout_ms, 1000, 15000);
    pings_per_round_wt = std::clamp<std::uint64_t>(pings_per_round_wt, 1, 32);
    pings_per_round_ws = std::clamp<std::uint64_t>(pings_per_round_ws, 1, 32);
    connect_stagger_ms = std::clamp<std::uint64_t>(connect_stagger_ms, 50, 5000);
}

}  // namespace bvtime_sync
