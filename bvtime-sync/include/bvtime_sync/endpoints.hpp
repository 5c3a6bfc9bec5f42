#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bvtime_sync {

// One time-sync endpoint: a label and its WebTransport and WebSocket URLs.
// A lower group is preferred; an absent group ranks after every present one.
// The weight is carried along, never used for choosing.
struct Endpoint {
    std::string id{};
    std::optional<std::string> wt{};
    std::optional<std::string> ws{};
    std::optional<std::uint32_t> group{};
    std::uint32_t weight = 0;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The time-sync service's fixed host names. Endpoint URLs must point at the
// apex host, the further host, or a host one label below the apex; the
// built-in fallback endpoints use the fallback host and the apex host.
struct ServiceHosts {
    std::string apex{};
    std::string further{};
    std::string fallback{};

    friend bool operator==(const ServiceHosts&, const ServiceHosts&) = default;
};

namespace endpoints {

inline constexpr std::string_view kLogTarget = "bvtime_sync::endpoints";

// The hosts of the production service. Tests name their own (loopback) hosts
// through SyncConfig::hosts; nothing changes these.
const ServiceHosts& production_hosts();

// The host part of a URL: after "://", before the first "/", "?" or "#",
// after the last "@", without a ":port", or between "[" and "]". None when
// there is no "://" or the host is empty. Nothing is lower-cased or decoded.
std::optional<std::string_view> url_host(std::string_view url);

// Trailing dots ignored, ASCII case ignored.
bool host_allowed(std::string_view host, const ServiceHosts& hosts = production_hosts());

// "fly" on the fallback host, then "anycast" on the apex host, without groups.
std::vector<Endpoint> final_tier(const ServiceHosts& hosts = production_hosts());

// Whether any URL host of `a` equals (byte for byte) any URL host of `b`.
bool endpoints_share_host(const Endpoint& a, const Endpoint& b);

// Drops endpoints without a URL or with a URL outside the allowed hosts (one
// WARN line each), gives every endpoint a group (their positions, unless all
// had one), then appends the fallback endpoints that share no host with the
// list, in the next free groups. Never empty.
std::vector<Endpoint> build_effective(std::vector<Endpoint> list,
                                      const ServiceHosts& hosts = production_hosts());

}  // namespace endpoints
}  // namespace bvtime_sync
