#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "config/toml_error_layout.hpp"

namespace bv_gateway_runtime::config {

// Where a TOML document first nests tables and arrays more than `limit` deep
// (the document's own table counting as one), found from the text alone,
// before any parser builds the tree: TOML's parsers recurse over nesting, so
// a document of a few kilobytes could otherwise exhaust the stack. Dotted key
// parts and table header parts count as tables, `[[...]]` as an array holding
// a table, inline tables and arrays as one level each. Strings and comments
// are skipped. None when the document stays within `limit`.
[[nodiscard]] std::optional<TextPlace> too_deep_place(std::string_view document, std::size_t limit);

}  // namespace bv_gateway_runtime::config
