#pragma once

#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace common::json {

// Writes a value as compact JSON text (the client-configuration envelope and
// its cache are written so): no whitespace; object keys in ascending byte
// order, of duplicate keys the last one only; integers as read; doubles in
// their shortest round-trip form (1.5, 5.0, 1e300, -0.0); strings with `"`,
// `\` and control characters escaped (\b \t \n \f \r, else \u00xx),
// everything else as is.
std::string write_compact(const Value& value);

// Appends one JSON string in the same form. Bytes that are not well-formed
// UTF-8 are written as U+FFFD, so the text is always valid JSON.
void append_string(std::string& out, std::string_view text);

}  // namespace common::json
