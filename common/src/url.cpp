/*
 * Splits a URL into what a client needs to connect and to send a request. The caller supplies the
 * two accepted schemes and the wording for refusing others. The scheme sets the default port, an
 * explicit port replaces it, and the Host header is built last because it depends on the final
 * host and port.
 */
#include "common/url.hpp"

#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

namespace common {

Result<SplitUrl> split_url(std::string_view text, std::string_view plain, std::string_view secure,
                           std::string_view scheme_refused, std::string_view scheme_refused_end) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return Error(fmt::format("invalid URL: {}", parsed.error().message()));
    const boost::urls::url_view& url = *parsed;

    // Only the URL's side is lowered, so the caller's names must be in lower case.
    const auto scheme_is = [&](std::string_view name) {
        const std::string_view scheme = url.scheme();
        if (scheme.size() != name.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(scheme[i])) != static_cast<unsigned char>(name[i]))
                return false;
        }
        return true;
    };
    SplitUrl out;
    if (scheme_is(secure)) {
        out.tls = true;
        out.port = 443;
    } else if (scheme_is(plain)) {
        out.port = 80;
    } else {
        return Error(
            fmt::format("{}{}{}", scheme_refused, std::string_view(url.scheme()), scheme_refused_end));
    }

    if (!url.has_authority() || url.encoded_host().empty()) return Error("URL has no host");
    // Host names compare without case; keep them in lower case as URL parsers do.
    out.host = url.host_address();
    for (char& c : out.host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    // A colon with no digits after it keeps the scheme's default port.
    if (url.has_port() && !url.port().empty()) {
        const std::string_view digits = url.port();
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The range test must precede the narrowing cast: 65536 would become port 0.
        if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) {
            return Error(fmt::format("invalid port number: {}", digits));
        }
        out.port = static_cast<std::uint16_t>(value);
    }

    out.target = url.encoded_target();
    // A URL without a path still needs one in the request: "?x=1" becomes "/?x=1".
    if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");

    // Brackets keep the colons of an IPv6 address apart from the one before the port.
    const std::string host_part =
        url.host_type() == boost::urls::host_type::ipv6 ? fmt::format("[{}]", out.host) : out.host;
    const bool default_port = out.port == (out.tls ? 443 : 80);
    // With TLS, port 443 is left out even if the URL spelled it out, while 8443 gives "host:8443".
    out.host_header = default_port ? host_part : fmt::format("{}:{}", host_part, out.port);
    return out;
}

}  // namespace common
