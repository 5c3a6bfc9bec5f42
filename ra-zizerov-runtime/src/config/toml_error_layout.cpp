#include "config/toml_error_layout.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace bv_gateway_runtime::config {
namespace {

std::size_t count_code_points(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The text of line `line` (from 1) without its line end; empty past the end.
std::string_view line_of(std::string_view document, std::size_t line) {
    for (std::size_t n = 1; n < line; ++n) {
        const std::size_t end = document.find('\n');
        if (end == std::string_view::npos) return {};
        document.remove_prefix(end + 1);
    }
    document = document.substr(0, document.find('\n'));
    if (document.ends_with('\r')) document.remove_suffix(1);
    return document;
}

}  // namespace

std::string toml_error_layout(std::string_view document, TextPlace place, std::size_t width,
                              std::string_view message) {
    const std::string_view content = line_of(document, place.line);
    const std::size_t column = place.column == 0 ? 0 : place.column - 1;
    const std::size_t line_length = count_code_points(content);
    width = std::min(width, line_length > column ? line_length - column : 0);
    const std::string gutter(fmt::formatted_size("{}", place.line) + 1, ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", place.line,
                       column + 1, gutter, place.line, content, gutter, std::string(column + 1, ' '),
                       std::string(std::max<std::size_t>(width, 1), '^'), message);
}

}  // namespace bv_gateway_runtime::config
