#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bvtime_sync/endpoints.hpp"

namespace bvtime_sync {

// The whole configuration of the time-sync engine. Durations are unsigned
// milliseconds unless the name says otherwise. Only wt_url, ws_url and
// skip_cert_verify come from the bridge's settings; endpoints and the profile
// (prefer_webtransport and the three pacing values) may come from a
// client-configuration envelope; the rest keep these defaults.
struct SyncConfig {
    // Where to connect. An empty list means the single URLs below.
    std::vector<Endpoint> endpoints;
    std::optional<std::string> wt_url;
    std::optional<std::string> ws_url;
    std::optional<std::string> ws_fallback_url;
    // The hosts endpoints may point at, and of the built-in fallback endpoints.
    ServiceHosts hosts = endpoints::production_hosts();

    // Connect race and re-race.
    std::uint64_t connect_stagger_ms = 400;
    std::uint64_t connect_timeout_ms = 3000;
    bool prefer_webtransport = true;  // false also drops wt_url from the single-URL endpoint
    bool skip_cert_verify = false;    // WebTransport only
    std::uint64_t reconnect_backoff_max_ms = 5000;
    std::uint64_t rerace_no_success_secs = 30;   // 0: rule off
    std::uint32_t rerace_after_dead_rounds = 3;  // 0: rule off
    std::uint64_t rerace_jitter_max_ms = 10000;  // 0: no delay
    std::uint64_t rerace_jitter_min_lock_age_ms = 60000;
    std::uint64_t upgrade_probe_interval_ms = 120000;
    std::uint64_t upgrade_first_jitter_max_ms = 30000;

    // Rounds.
    std::uint64_t pings_per_round_wt = 10;
    std::uint64_t pings_per_round_ws = 2;
    std::uint64_t ping_timeout_ms = 5000;
    std::uint64_t calibration_round_gap_ms = 10;
    std::uint64_t calibration_backoff_max_ms = 10;
    std::uint64_t monitoring_interval_ms = 2000;
    std::uint64_t sample_log_keep = 15;

    // Estimators.
    std::uint64_t convergence_best_n = 5;
    double convergence_tolerance_ns = 500'000.0;
    std::uint64_t convergence_consecutive = 10;
    std::uint64_t offset_window = 30;
    double offset_alpha = 0.2;
    std::uint64_t rtt_floor_window_ms = 300'000;
    std::uint64_t freq_window = 90;
    std::uint64_t freq_min_samples = 30;
    double freq_min_span_s = 60.0;
    double freq_max_se_ppm = 5.0;

    // The list the connect race works on: `endpoints`, or else the endpoint
    // "primary" (wt_url when WebTransport is preferred, ws_url; weight 100)
    // and "ws-fallback" (ws_fallback_url; weight 50), each when it has a URL;
    // then filtered, grouped and completed with the fallback endpoints.
    std::vector<Endpoint> effective_endpoints() const;

    // Brings the values an envelope may have set, and their neighbours, into
    // their working ranges (done after every applied envelope).
    void clamp_after_envelope();

    friend bool operator==(const SyncConfig&, const SyncConfig&) = default;
};

}  // namespace bvtime_sync
