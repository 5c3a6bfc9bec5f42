#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace bv_gateway_runtime {

// The client of the client-configuration service: fetches the envelope (one
// JSON document for the reference clock) and keeps a copy beside the
// configuration file. Each operation uses one field only.
struct ConfigPlane {
    // The service URL; none: the service is switched off.
    std::optional<std::string> url;
    // The cache file; none: no cache.
    std::optional<std::filesystem::path> cache_path;

    // GETs `url` within 5 s and gives the body decoded as UTF-8 (ill-formed
    // sequences replaced), once it is known to be JSON of at most 65,536
    // bytes. Errors: "config plane disabled", the HTTP client's error,
    // "config plane HTTP {status}", "config plane body is {n} bytes (cap
    // 65536) — not config", "config plane body is not JSON: {reason}".
    boost::asio::awaitable<common::Result<std::string>> fetch() const;

    // The cached envelope as compact JSON with sorted keys; none when there
    // is no cache path or no usable cache file (an oversized one is logged).
    [[nodiscard]] std::optional<std::string> read_cache() const;

    // Replaces the cache file with the envelope and the time of writing.
    // Failures are logged, never returned.
    void write_cache(std::string_view envelope) const;
};

namespace config_plane {

// The log target of this module.
inline constexpr std::string_view kLogTarget = "bv_gateway_runtime::config_plane";

// The largest fetched body (as decoded text) and cache file (as read).
inline constexpr std::size_t kMaxBytes = 65536;

// Time limit of one fetch.
inline constexpr std::chrono::seconds kFetchTimeout{5};

// Lifetime bounds of an envelope, and the lifetime of one that gives none.
inline constexpr std::chrono::seconds kMinTtl{60};
inline constexpr std::chrono::seconds kMaxTtl{86400};
inline constexpr std::chrono::seconds kDefaultTtl{3600};

// The envelope's "ttl_s" when it is a whole number of seconds, within
// [60 s, 86400 s]; 3600 s otherwise.
[[nodiscard]] std::chrono::seconds ttl_from_envelope(std::string_view envelope);

// One DEBUG line: "config plane {url} unreachable ({error}); retrying in {n}s
// (clock unaffected)".
void log_fetch_failure(std::string_view url, const common::Error& error, std::uint64_t retry_s);

// Puts an operator-pinned endpoint (id "operator", weight 1000, group 0)
// first in "sync"."endpoints", moving every endpoint that names a group one
// group later, and gives the document as compact JSON with sorted keys. Gives
// the text unchanged when no operator URL is given, when it is not JSON, or
// when it has no non-empty endpoint array.
[[nodiscard]] std::string splice_operator_endpoints(std::string_view envelope,
                                                    const std::optional<std::string>& operator_wt_url,
                                                    const std::optional<std::string>& operator_ws_url);

}  // namespace config_plane
}  // namespace bv_gateway_runtime
