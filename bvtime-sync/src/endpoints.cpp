/*
 * Builds the list of endpoints that may be connected to. Candidates with a URL host outside the
 * service's names are dropped, the survivors get group numbers, and the built-in final tier is
 * appended in later groups, leaving out entries whose host is already present. URL parsing and
 * host matching are shared helpers that return views into the caller's strings.
 */
#include "bvtime_sync/endpoints.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "common/log.hpp"

namespace bvtime_sync::endpoints {
namespace {

constexpr std::uint32_t kMaxGroup = std::numeric_limits<std::uint32_t>::max();

// Stays at the maximum instead of wrapping to 0, which would put a final-tier endpoint in with the
// first group.
std::uint32_t next_after(std::uint32_t group) {
    return group == kMaxGroup ? kMaxGroup : group + 1;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// The views point into the endpoint's own strings, so the endpoint must outlive the result. A URL
// without a readable host adds nothing.
std::vector<std::string_view> hosts_of(const Endpoint& endpoint) {
    std::vector<std::string_view> hosts;
    for (const auto* url : {&endpoint.wt, &endpoint.ws}) {
        if (!*url) continue;
        if (auto host = url_host(**url)) hosts.push_back(*host);
    }
    return hosts;
}

// A URL whose host cannot be extracted is refused.
bool url_allowed(const std::string& url, const ServiceHosts& hosts) {
    const auto host = url_host(url);
    return host && host_allowed(*host, hosts);
}

}  // namespace

const ServiceHosts& production_hosts() {
    static const ServiceHosts hosts{
        .apex = "time.brenovalt.example",
        .further = "time-sync.brenovalt.example",
        .fallback = "time-fallback.brenovalt.example",
    };
    return hosts;
}

// Returns a view into `url`, valid only as long as that string. After the scheme, `u@h:8/ws` is
// cut to `u@h:8`, then `h:8`, then `h`.
std::optional<std::string_view> url_host(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // User info has to go before the port is cut off, since it may hold a colon itself: `u:p@h`
    // would otherwise yield `u`. The last `@` counts, so `a@b@h` yields `h`.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    // A bracketed IPv6 host contains colons, so it ends at the bracket and not at the first colon.
    if (authority.starts_with('[')) {
        host = authority.substr(1);
        host = host.substr(0, host.find(']'));
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return host;
}

bool host_allowed(std::string_view host, const ServiceHosts& hosts) {
    while (host.ends_with('.'))
        host.remove_suffix(1);
    if (equal_ignoring_ascii_case(host, hosts.apex) || equal_ignoring_ascii_case(host, hosts.further))
        return true;
    // Besides the two exact names, one extra label before the apex is accepted. With apex `h.x`
    // the suffix length is 4: `a.h.x` splits into `a` and `.h.x` and passes, `a.b.h.x` fails on
    // the dot in its label, and `bah.x` fails because `ah.x` does not start with a dot.
    const std::size_t suffix = hosts.apex.size() + 1;
    // Equal length is refused too, as the label would be empty.
    if (host.size() <= suffix) return false;
    const std::string_view label = host.substr(0, host.size() - suffix);
    const std::string_view rest = host.substr(host.size() - suffix);
    return rest.front() == '.' && equal_ignoring_ascii_case(rest.substr(1), hosts.apex) &&
           label.find('.') == std::string_view::npos;
}

// Groups stay unset here because they depend on the list these are appended to; build_effective
// fills them in.
std::vector<Endpoint> final_tier(const ServiceHosts& hosts) {
    return {
        Endpoint{.id = "fly",
                 .wt = fmt::format("https://{}", hosts.fallback),
                 .ws = fmt::format("wss://{}/ws", hosts.fallback),
                 .group = std::nullopt,
                 .weight = 10},
        Endpoint{.id = "anycast",
                 .wt = fmt::format("https://{}", hosts.apex),
                 .ws = fmt::format("wss://{}/ws", hosts.apex),
                 .group = std::nullopt,
                 .weight = 10},
    };
}

bool endpoints_share_host(const Endpoint& a, const Endpoint& b) {
    const auto hosts_a = hosts_of(a);
    const auto hosts_b = hosts_of(b);
    return std::any_of(hosts_a.begin(), hosts_a.end(), [&](std::string_view host) {
        return std::find(hosts_b.begin(), hosts_b.end(), host) != hosts_b.end();
    });
}

std::vector<Endpoint> build_effective(std::vector<Endpoint> list, const ServiceHosts& hosts) {
    std::vector<Endpoint> kept;
    kept.reserve(list.size() + 2);
    for (auto& endpoint : list) {
        if (!endpoint.wt && !endpoint.ws) {
            common::log::warn(kLogTarget, "endpoint '{}' has no transport URL; skipping", endpoint.id);
            continue;
        }
        // One refused URL drops the whole endpoint, even if its other URL is allowed.
        if (endpoint.wt && !url_allowed(*endpoint.wt, hosts)) {
            common::log::warn(kLogTarget, "endpoint '{}' WT url out of namespace ({}); skipping", endpoint.id,
                              common::debug_text::optional(endpoint.wt, common::debug_text::quoted));
            continue;
        }
        if (endpoint.ws && !url_allowed(*endpoint.ws, hosts)) {
            common::log::warn(kLogTarget, "endpoint '{}' WS url out of namespace ({}); skipping", endpoint.id,
                              common::debug_text::optional(endpoint.ws, common::debug_text::quoted));
            continue;
        }
        kept.push_back(std::move(endpoint));
    }

    std::uint32_t next_free = 0;
    if (!kept.empty()) {
        const bool all_grouped =
            std::all_of(kept.begin(), kept.end(), [](const Endpoint& e) { return e.group.has_value(); });
        // Groups are kept only if every endpoint has one. A single gap renumbers all by list
        // position: groups 5 and none become 0 and 1.
        if (!all_grouped) {
            for (std::size_t i = 0; i < kept.size(); ++i)
                kept[i].group = static_cast<std::uint32_t>(std::min<std::size_t>(i, kMaxGroup));
        }
        std::uint32_t largest = 0;
        for (const auto& endpoint : kept)
            largest = std::max(largest, *endpoint.group);
        next_free = next_after(largest);
    }

    // `kept` grows inside this loop, so the second entry is also compared with the first. With
    // largest group 3 the two get 4 and 5; with nothing kept they get 0 and 1, so the result is
    // not empty even when every candidate was dropped.
    for (auto& fallback : final_tier(hosts)) {
        const bool shares = std::any_of(kept.begin(), kept.end(),
                                        [&](const Endpoint& e) { return endpoints_share_host(e, fallback); });
        if (shares) continue;
        fallback.group = next_free;
        kept.push_back(std::move(fallback));
        next_free = next_after(next_free);
    }
    return kept;
}

}  // namespace bvtime_sync::endpoints
