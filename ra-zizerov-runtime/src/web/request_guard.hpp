#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bv_gateway_runtime::web {

// Keeps other web sites out of an API without authentication: a page served
// from elsewhere may point its requests here, or rebind its own host name to
// this machine.
class RequestGuard {
public:
    // `bind` is the configured bind text; `host_name` this machine's name.
    RequestGuard(std::string bind, std::string host_name);

    // The Host header names this server: an IP literal, "localhost", the
    // bind text or the machine's name, with or without a port. An HTTP/1.0
    // request without Host (a script) passes.
    [[nodiscard]] bool host_allowed(std::optional<std::string_view> host) const;

    // A request sent by a page of another origin: its Origin is present and
    // is not "http://" followed by its own Host, or its Sec-Fetch-Site says
    // "cross-site" or "same-site" (another port of this machine is another
    // origin of the same site).
    [[nodiscard]] static bool other_origin(std::optional<std::string_view> origin,
                                           std::optional<std::string_view> host,
                                           std::optional<std::string_view> fetch_site);

private:
    std::string bind_;
    std::string host_name_;
};

// The host a Host header's value names, without its port: an IPv6 literal
// without its brackets, else the text before ":port". None when the value is
// no single host with an optional numeric port ("127.0.0.1:abc",
// "127.0.0.1:9130, evil.example", an IPv6 literal without brackets): the
// request is then malformed.
[[nodiscard]] std::optional<std::string_view> named_host(std::string_view host);

// This machine's host name; empty when it cannot be read.
[[nodiscard]] std::string machine_host_name();

}  // namespace bv_gateway_runtime::web
