#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace common {

// An absolute URL of a scheme pair such as http/https or ws/wss, split for
// opening one connection and sending one request.
struct SplitUrl {
    bool tls = false;         // the secure scheme of the pair
    std::string host;         // name or address in lower case, without IPv6 brackets
    std::uint16_t port = 0;   // 80 or 443 when the URL names none
    std::string target;       // path and query ("/" when the path is empty)
    std::string host_header;  // the Host header value; the port only when not the default
};

// Splits `text`, whose scheme must be `plain` (default port 80) or `secure`
// (443), compared without case. Errors: "invalid URL: <why>" on a malformed
// or relative URL, "URL has no host", "invalid port number: <digits>"; any
// other scheme gives `scheme_refused` followed by the scheme, then
// `scheme_refused_end`.
[[nodiscard]] Result<SplitUrl> split_url(std::string_view text, std::string_view plain,
                                         std::string_view secure, std::string_view scheme_refused,
                                         std::string_view scheme_refused_end = {});

}  // namespace common
