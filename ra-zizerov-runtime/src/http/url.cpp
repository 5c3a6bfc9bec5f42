/*
 * Splits an absolute http or https URL into the values a request needs. Boost.URL checks the
 * syntax, and the steps after it restrict the scheme, require a host and bound the port. The Host
 * header comes last because it needs the final host and port.
 */
#include "bv_gateway_runtime/http/url.hpp"

#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

namespace bv_gateway_runtime::http {

common::Result<Url> parse_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        // Parsed again only to choose the message: "/a/b" fails as a URI but is a valid relative
        // reference.
        if (boost::urls::parse_relative_ref(text)) return common::Error("relative URL without a base");
        return common::Error(fmt::format("invalid URL: {}", parsed.error().message()));
    }
    const boost::urls::url_view& url = *parsed;

    Url out;
    if (url.scheme_id() == boost::urls::scheme::https) {
        out.tls = true;
        out.port = 443;
    } else if (url.scheme_id() == boost::urls::scheme::http) {
        out.port = 80;
    } else {
        return common::Error(fmt::format("URL scheme is not allowed: {}", std::string_view(url.scheme())));
    }

    if (!url.has_authority() || url.encoded_host().empty()) return common::Error("URL has no host");
    // Host names compare without case; keep them in lower case as URL parsers do.
    out.host = url.host_address();
    for (char& c : out.host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    if (url.has_port() && !url.port().empty()) {
        const std::string_view digits = url.port();
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The range check comes before the cast, which would turn 70000 into 4464.
        if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) {
            return common::Error(fmt::format("invalid port number: {}", digits));
        }
        out.port = static_cast<std::uint16_t>(value);
    }

    out.target = url.encoded_target();
    if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");

    // host_address() gives an IPv6 host without brackets; they are put back so that "::1" on port
    // 8080 reads "[::1]:8080".
    const std::string host_part =
        url.host_type() == boost::urls::host_type::ipv6 ? fmt::format("[{}]", out.host) : out.host;
    const bool default_port = out.port == (out.tls ? 443 : 80);
    out.host_header = default_port ? host_part : fmt::format("{}:{}", host_part, out.port);
    return out;
}

}  // namespace bv_gateway_runtime::http
