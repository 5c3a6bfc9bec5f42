#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common::debug_text {

// The debug form of a text, as log lines and error texts quote strings: in
// double quotes, with \" \\ \t \r \n \0, every other control character
// (U+0000..U+001F, U+007F, U+0080..U+009F) as \u{7f}, and each byte that is
// not part of well-formed UTF-8 as \x{ff}.
[[nodiscard]] std::string quoted(std::string_view text);

// The debug form of an optional value: "None", or "Some(" the value's form ")",
// with `form` giving the value's form.
template <class T, class Form>
[[nodiscard]] std::string optional(const std::optional<T>& value, Form&& form) {
    if (!value) return "None";
    std::string out = "Some(";
    out += form(*value);
    out += ')';
    return out;
}

}  // namespace common::debug_text
