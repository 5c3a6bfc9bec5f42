#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::utf8 {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool valid(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts at bytes[at] (1 to
// 4), or 0 when none does there. `at` must be inside `bytes`.
std::size_t sequence_length(std::string_view bytes, std::size_t at);

// Appends the UTF-8 form of a code point (not a surrogate, at most U+10FFFF).
void append(std::string& out, std::uint32_t code_point);

}  // namespace common::utf8
