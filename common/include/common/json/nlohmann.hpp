#pragma once

#include <nlohmann/json.hpp>

#include "common/json/value.hpp"

namespace common::json {

// Conversions to and from nlohmann::json, the project's type for building and
// printing generic documents (its objects print their keys in alphabetical
// order). Converting to nlohmann keeps the last of duplicate keys; a
// non-negative integer converts back as Unsigned, binary data as an array of
// its bytes, a discarded value as null. Locations are not carried.
nlohmann::json to_nlohmann(const Value& value);
Value from_nlohmann(const nlohmann::json& value);

}  // namespace common::json
