#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json/error.hpp"
#include "common/json/value.hpp"

namespace common::record {

// How the found part of "invalid type" / "invalid value" texts describes
// null and floating-point numbers. Json: null as "null", floats in their
// shortest form with an exponent when far from 1 (`1e300`, `1.5`). Serde:
// null as "unit value", floats written out in full with at least one decimal
// (`1000...0.0`), as the TOML reader of the reference system prints them.
enum class FoundStyle : std::uint8_t { Json, Serde };

// What a value is, for the found part of an error text: `string "abc"`,
// `integer `5``, `integer `-1``, `floating point `1.5``, `boolean `true``,
// `null`, `map`, `sequence`.
std::string describe(const json::Value& found, FoundStyle style = FoundStyle::Json);

// The wanted part of error texts.
namespace expected {
inline constexpr std::string_view u16 = "u16";
inline constexpr std::string_view u32 = "u32";
inline constexpr std::string_view u64 = "u64";
inline constexpr std::string_view i64 = "i64";
inline constexpr std::string_view f64 = "f64";
inline constexpr std::string_view a_string = "a string";
inline constexpr std::string_view a_boolean = "a boolean";
inline constexpr std::string_view a_sequence = "a sequence";
inline constexpr std::string_view a_map = "a map";
inline constexpr std::string_view string_or_map = "string or map";
inline constexpr std::string_view unit = "unit";
inline constexpr std::string_view map_with_a_single_key = "map with a single key";
inline constexpr std::string_view variant_identifier = "variant identifier";
inline constexpr std::string_view fewer_elements_in_array = "fewer elements in array";

// "struct {name}"
std::string structure(std::string_view name);
// "struct {name} with {n} elements"
std::string structure_with_elements(std::string_view name, std::size_t n);
// "{n} elements in sequence", "1 element in sequence"
std::string elements_in_sequence(std::size_t n);
// "internally tagged enum {name}"
std::string tagged_enum(std::string_view name);
// Labels in backquotes: "`a`"; "`a` or `b`"; "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string> labels);
}  // namespace expected

// Error values with the record reader's texts. `at` is the node at fault (for
// a missing field: the record's own value); it may be nullptr.
json::Error missing_field(std::string_view key, const json::Value* at);
json::Error duplicate_field(std::string_view key, const json::Value* at);
json::Error invalid_type(const json::Value& found, std::string_view expected,
                         FoundStyle style = FoundStyle::Json);
json::Error invalid_value(const json::Value& found, std::string_view expected,
                          FoundStyle style = FoundStyle::Json);
json::Error invalid_length(std::size_t length, std::string_view expected, const json::Value* at);
// "unknown variant `{label}`, expected {labels}" ("..., there are no variants"
// when the list is empty).
json::Error unknown_variant(std::string_view label, std::span<const std::string> labels,
                            const json::Value* at);

}  // namespace common::record
