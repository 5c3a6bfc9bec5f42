#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_core/engine/output_leg.hpp"
#include "bv_gateway_runtime/provision/exchange.hpp"
#include "bv_gateway_runtime/session/monitor.hpp"
#include "bv_gateway_runtime/session/session_time.hpp"
#include "common/error.hpp"
#include "common/labelled_mutex.hpp"

namespace bv_gateway_runtime::session {

// The answer of the last successful device-credential exchange.
struct CachedBundle {
    ExchangeBundle bundle;
    std::chrono::steady_clock::time_point fetched;
};

// The device-credential exchange settings of a paired session. Copies share
// the bundle cache and the revoked-pairing park backoff, which stay mutable
// through a const copy (each behind its own lock).
class ExchangeCreds {
public:
    ExchangeCreds(std::string base_url, std::string device_token);

    [[nodiscard]] const std::string& base_url() const { return base_url_; }
    [[nodiscard]] const std::string& device_token() const { return device_token_; }

    // A copy of the cached bundle when it is younger than half its lifetime
    // (in whole seconds) at `now`.
    [[nodiscard]] std::optional<ExchangeBundle> fresh_bundle(std::chrono::steady_clock::time_point now) const;
    void store_bundle(ExchangeBundle bundle, std::chrono::steady_clock::time_point fetched) const;
    // Empties the cache: the next resolution exchanges again.
    void invalidate() const;

    // Base 60 s, doubling up to 3600 s; the park lasts that base scaled by a
    // random factor in [0.9, 1.1], in whole ms.
    std::chrono::milliseconds next_park() const;
    void reset_park() const;
    // The base of the last park in seconds; 0 after a reset.
    [[nodiscard]] std::uint64_t park_base_secs() const;

private:
    std::string base_url_;
    std::string device_token_;
    std::shared_ptr<common::LabelledMutex<std::optional<CachedBundle>>> cache_;
    std::shared_ptr<common::LabelledMutex<std::uint64_t>> park_secs_;
};

// The settings of one authority session. Copies share the exchange
// credentials' cache and park backoff, the monitor and the session's time.
struct SessionConfig {
    // Used unchanged; with exchange credentials a blank one is replaced by the
    // bundle's for each connection.
    std::string authority_url;
    // Bearer token of the connection (replaced by the bundle's when paired).
    std::string token;
    std::string display_id;
    std::string connector_id;
    std::vector<bv_gateway_core::OutputLeg> legs;
    std::optional<ExchangeCreds> exchange;
    std::chrono::milliseconds heartbeat{1000};
    SessionMonitor monitor;
    std::uint64_t connector_generation = 0;
    // The clock that ages the bundle and times the connections, and the
    // waits between them.
    std::shared_ptr<SessionTime> time = steady_session_time();

    [[nodiscard]] SessionConfig clone() const { return *this; }
};

// The heartbeat interval of `heartbeat_s` whole seconds, held at the largest
// representable duration instead of overflowing.
[[nodiscard]] std::chrono::milliseconds heartbeat_from_seconds(std::uint64_t heartbeat_s);

// Why settings could not be resolved for the next connection.
struct ResolveError {
    // The edge service answered 410: the pairing was revoked.
    struct Revoked {};
    // The exchange failed.
    struct Failed {
        common::Error error;
    };
    std::variant<Revoked, Failed> kind;
};

using ResolveResult = std::variant<SessionConfig, ResolveError>;

// The effective settings of the next connection: the settings themselves
// with a static token; else the settings with the cached bundle, while it is
// fresh, or a newly exchanged one. Obtaining a bundle clears the monitor's
// unlinked flag and resets the park. Logs nothing; does not watch any stop
// flag (the exchange is bounded by its own 10 s limit).
boost::asio::awaitable<ResolveResult> resolve_connection(SessionConfig settings);

// The exchange credentials' next park; exactly 60 s without them.
std::chrono::milliseconds next_revoked_park(const SessionConfig& settings);
void reset_revoked_park(const SessionConfig& settings);

}  // namespace bv_gateway_runtime::session
