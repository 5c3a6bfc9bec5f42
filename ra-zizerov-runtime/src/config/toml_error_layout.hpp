#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bv_gateway_runtime::config {

// A place in a document: line and column counted from 1, the column in
// characters (code points).
struct TextPlace {
    std::size_t line = 1;
    std::size_t column = 1;
};

// The layout of a TOML reading error with a place:
//   TOML parse error at line 3, column 8
//     |
//   3 | port = "x"
//     |        ^^^
//   invalid type: string "x", expected u16
// `width` is how many characters the caret line underlines (at least one,
// never past the end of the line). Of a long line only a window around the
// place is quoted, "\u2026" standing where it was cut, and of a long message
// its start and its end.
std::string toml_error_layout(std::string_view document, TextPlace place, std::size_t width,
                              std::string_view message);

}  // namespace bv_gateway_runtime::config
