/*
 * Turns URL text into a Url, giving relative references an error of their own and leaving the rest
 * to common::split_url.
 */
#include "bv_gateway_runtime/support/http/url.hpp"

#include <boost/url/parse.hpp>

namespace bv_gateway_runtime::http {

common::Result<Url> parse_url(std::string_view text) {
    // Text that is neither a full URI nor a relative reference passes on to split_url as well.
    if (!boost::urls::parse_uri(text) && boost::urls::parse_relative_ref(text)) {
        return common::Error("relative URL without a base");
    }
    return common::split_url(text, "http", "https", "URL scheme is not allowed: ");
}

}  // namespace bv_gateway_runtime::http
