#pragma once

// Client configuration for the synchronised clock: applying an envelope with
// the operator's pinned endpoint in front, the endpoint labels the log
// shows, and the task that fetches the envelope again after each lifetime.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_runtime/config_plane/config_plane.hpp"
#include "bvtime_sync/config.hpp"
#include "bvtime_sync/sync/environment.hpp"
#include "bvtime_sync/sync/handles.hpp"
#include "common/result.hpp"

namespace bv_gateway_runtime::clock::bvtime {

// Back-off after failed fetches: 5 s, doubling, at most 300 s. Waits are
// slept in slices of at most 5 s so that a stop is seen promptly.
inline constexpr std::chrono::seconds kRefreshFirstBackoff{5};
inline constexpr std::chrono::seconds kRefreshMaxBackoff{300};
inline constexpr std::chrono::seconds kRefreshWaitSlice{5};

struct EnvelopeApplied {
    bool applied = false;
    // The envelope with the operator's endpoint spliced in: what the engine gets.
    std::string spliced;
};

// Splices the configuration's operator-pinned URLs into the envelope and
// applies the result to `config`. A text that is not a valid envelope is
// logged at WARN and changes nothing.
EnvelopeApplied apply_envelope(bvtime_sync::SyncConfig& config, std::string_view envelope);

// The labels of the effective endpoints (id, else WebTransport URL, else
// WebSocket URL, else "?") joined by " > ".
[[nodiscard]] std::string adopted_labels(const bvtime_sync::SyncConfig& config);

// One "bvtime endpoints" INFO line with the fields `source` and `endpoints`.
void log_endpoints(std::string_view source, const bvtime_sync::SyncConfig& config);

// What the refresh task owns: the service (its URL always set), its own copy
// of the engine configuration, and shares of the engine's cancel flag and
// pending-configuration slot.
struct ConfigRefresh {
    ConfigPlane plane;
    bvtime_sync::SyncConfig config;
    bvtime_sync::CancelHandle cancel;
    bvtime_sync::PendingConfig pending;
};

// One fetch of the envelope; by default ConfigPlane::fetch.
using EnvelopeFetch = std::function<boost::asio::awaitable<common::Result<std::string>>()>;

// The refresh task: fetches at once, caches and applies each envelope, hands
// applied ones to the engine, and fetches again after the envelope's lifetime
// or, after a failure, the back-off delay; ends at its first look at the
// cancel flag after it was set. Time and sleeps come from `environment`.
boost::asio::awaitable<void> run_config_refresh(ConfigRefresh refresh,
                                                std::shared_ptr<bvtime_sync::EngineEnvironment> environment,
                                                EnvelopeFetch fetch = {});

}  // namespace bv_gateway_runtime::clock::bvtime
