/*
 * Takes an https URL apart from left to right: the scheme, the authority up to the first '/', '?'
 * or '#', then the target without its fragment. The pieces stay views into the caller's text until
 * they are copied into the result. The first rule that is broken ends the parse with an error
 * text.
 */
#include "transport/wt/https_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace bvtime_sync::transport::wt {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

common::Result<HttpsUrl> parse_https_url(std::string_view text) {
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return common::Error(fmt::format("invalid URL: {}", text));
    const std::string_view scheme = text.substr(0, scheme_end);
    if (!iequals(scheme, "https")) {
        return common::Error(fmt::format("unsupported URL scheme '{}' (WebTransport needs https)", scheme));
    }
    std::string_view rest = text.substr(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    std::string_view target =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (const auto fragment = target.find('#'); fragment != std::string_view::npos)
        target = target.substr(0, fragment);
    if (authority.find('@') != std::string_view::npos) return common::Error("URL with user information");

    HttpsUrl url;
    std::string_view port_text;
    // A bracketed host is split on its own because an IPv6 literal has colons inside: "[::1]:4433"
    // gives the host "::1" and the port text "4433". After the bracket only a colon or the end may
    // follow.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return common::Error(fmt::format("invalid URL host: {}", authority));
        url.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return common::Error(fmt::format("invalid URL host: {}", authority));
            port_text = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        // Without a colon the length is npos, which takes the whole authority as the host.
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (url.host.empty()) return common::Error(fmt::format("URL has no host: {}", text));
    // Empty port text, from "host" or "host:", leaves the default of 443.
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // from_chars stops at the first character that is not a digit, so "44x" parses as 44 and
        // is refused by the end check. 65536 fits in unsigned and needs the range check, without
        // which the cast below would turn it into 0.
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
            return common::Error(fmt::format("invalid port number: {}", port_text));
        }
        url.port = static_cast<std::uint16_t>(value);
    }
    url.authority = std::string(authority);
    url.path = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
    return url;
}

}  // namespace bvtime_sync::transport::wt
