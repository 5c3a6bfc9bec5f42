#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common::utf8 {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool valid(std::string_view bytes);

// Appends the UTF-8 form of a code point (not a surrogate, at most U+10FFFF).
void append(std::string& out, std::uint32_t code_point);

}  // namespace common::utf8
