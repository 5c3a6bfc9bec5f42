#include "config/toml_error_layout.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace bv_gateway_runtime::config {
namespace {

// How much of a line the excerpt quotes, in characters: enough to recognise
// the place, never a whole machine-written line of megabytes.
constexpr std::size_t kShownBefore = 100;
constexpr std::size_t kShownFrom = 200;
// A message longer than this keeps its start and its end.
constexpr std::size_t kMessageHead = 300;
constexpr std::size_t kMessageTail = 200;
// Stands where text was left out; one character wide, like the ones it replaces.
constexpr std::string_view kCut = "\u2026";

bool starts_character(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

std::size_t count_code_points(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), starts_character));
}

// The byte offset of character `n` (from 0) of `text`; its size past the end.
std::size_t byte_of(std::string_view text, std::size_t n) {
    std::size_t byte = 0;
    for (; n > 0 && byte < text.size(); --n) {
        ++byte;
        while (byte < text.size() && !starts_character(text[byte]))
            ++byte;
    }
    return byte;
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

std::string shortened(std::string_view message) {
    const std::size_t length = count_code_points(message);
    if (length <= kMessageHead + kMessageTail) return std::string(message);
    return fmt::format("{}{}{}", message.substr(0, byte_of(message, kMessageHead)), kCut,
                       message.substr(byte_of(message, length - kMessageTail)));
}

}  // namespace

std::string toml_error_layout(std::string_view document, TextPlace place, std::size_t width,
                              std::string_view message) {
    const std::string_view content = line_of(document, place.line);
    const std::size_t column = place.column == 0 ? 0 : place.column - 1;
    const std::size_t line_length = count_code_points(content);

    // A place past the end of its line is shown just after it.
    const std::size_t at = std::min(column, line_length + 1);
    const std::size_t first = std::min(at > kShownBefore ? at - kShownBefore : 0, line_length);
    const std::size_t end = std::min(line_length, at + kShownFrom);
    const std::size_t first_byte = byte_of(content, first);
    const std::string_view shown =
        content.substr(first_byte, byte_of(content.substr(first_byte), end - std::min(end, first)));
    const std::string_view cut_before = first > 0 ? kCut : "";
    const std::string_view cut_after = end < line_length ? kCut : "";
    const std::size_t caret = at - first + (first > 0 ? 1 : 0);
    width = std::min(width, end > at ? end - at : 0);

    const std::string gutter(fmt::formatted_size("{}", place.line) + 1, ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}{}{}\n{}|{}{}\n{}", place.line,
                       column + 1, gutter, place.line, cut_before, shown, cut_after, gutter,
                       std::string(caret + 1, ' '), std::string(std::max<std::size_t>(width, 1), '^'),
                       shortened(message));
}

}  // namespace bv_gateway_runtime::config
