#include "transport/ws_url.hpp"

#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

namespace bvtime_sync::transport {

common::Result<WsUrl> parse_ws_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return common::Error(fmt::format("invalid URL: {}", parsed.error().message()));
    const boost::urls::url_view& url = *parsed;

    WsUrl out;
    if (url.scheme_id() == boost::urls::scheme::wss) {
        out.tls = true;
        out.port = 443;
    } else if (url.scheme_id() == boost::urls::scheme::ws) {
        out.port = 80;
    } else {
        return common::Error(
            fmt::format("unsupported URL scheme: {} (expected ws or wss)", std::string_view(url.scheme())));
    }

    if (!url.has_authority() || url.encoded_host().empty()) return common::Error("URL has no host");
    out.host = url.host_address();
    for (char& c : out.host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    if (url.has_port() && !url.port().empty()) {
        const std::string_view digits = url.port();
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) {
            return common::Error(fmt::format("invalid port number: {}", digits));
        }
        out.port = static_cast<std::uint16_t>(value);
    }

    out.target = url.encoded_target();
    if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");

    const std::string host_part =
        url.host_type() == boost::urls::host_type::ipv6 ? fmt::format("[{}]", out.host) : out.host;
    const bool default_port = out.port == (out.tls ? 443 : 80);
    out.host_header = default_port ? host_part : fmt::format("{}:{}", host_part, out.port);
    return out;
}

}  // namespace bvtime_sync::transport
