#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bvtime_sync {

// The text in double quotes with debug escapes: \" \\ \t \r \n \0, other
// control characters as \u{7f}, bytes that are not UTF-8 as \x{ff}.
std::string debug_quoted(std::string_view text);

// "Some(\"...\")" or "None".
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace bvtime_sync
