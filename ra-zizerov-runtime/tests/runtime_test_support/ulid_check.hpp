#pragma once

#include <string>

#include "bv_gateway_runtime/session/ulid.hpp"

namespace test_support {

// 26 characters of Crockford's base 32, the first at most '7'.
inline bool is_ulid(const std::string& text) {
    if (text.size() != 26 || text[0] > '7') return false;
    return text.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ") == std::string::npos;
}

}  // namespace test_support
