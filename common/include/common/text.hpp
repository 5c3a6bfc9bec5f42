#pragma once

#include <string_view>

namespace common::text {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// `text` without the Unicode White_Space characters at either end (the same
// set as Rust's str::trim, wider than isspace: U+0085, U+00A0, U+2000..U+200A,
// U+3000 and others). Bytes that are not well-formed UTF-8 count as text.
[[nodiscard]] std::string_view trim(std::string_view text);

// Empty once trimmed.
[[nodiscard]] bool is_blank(std::string_view text);

}  // namespace common::text
