#pragma once

#include <string_view>

#include "common/result.hpp"
#include "common/url.hpp"

namespace bv_gateway_runtime::http {

// An absolute http:// or https:// URL, split for sending one request.
using Url = common::SplitUrl;

// Fails on a relative or malformed URL, a scheme other than http and https,
// an empty host, or a port out of range.
common::Result<Url> parse_url(std::string_view text);

}  // namespace bv_gateway_runtime::http
