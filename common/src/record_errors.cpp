/*
 * Builds the error messages for JSON values that do not fit a record. describe puts the value that
 * was found into words, the helpers in expected do the same for what was wanted, and the remaining
 * functions join such parts into a json::Error. Each error is also given a pointer to a JSON
 * value: invalid_type and invalid_value pass the found value itself, the others what the caller
 * supplies.
 */
#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "common/float_text.hpp"
#include "common/record/errors.hpp"

namespace common::record {
// The style changes the wording only for null and for floating-point numbers. In each scalar case
// the switch has already settled the kind, so the matching accessor is dereferenced without a null
// test.
std::string describe(const json::Value& found, FoundStyle style) {
    switch (found.kind()) {
        case json::Kind::Null:
            return style == FoundStyle::Json ? "null" : "unit value";
        case json::Kind::Bool:
            return fmt::format("boolean `{}`", *found.if_bool());
        case json::Kind::Unsigned:
            return fmt::format("integer `{}`", *found.if_unsigned());
        case json::Kind::Signed:
            return fmt::format("integer `{}`", *found.if_signed());
        case json::Kind::Double: {
            const double x = *found.if_double();
            return fmt::format("floating point `{}`", style == FoundStyle::Json
                                                          ? float_text::json_style(x)
                                                          : float_text::full_decimal(x));
        }
        case json::Kind::String:
            return "string " + debug_text::quoted(*found.if_string());
        case json::Kind::Array:
            // Arrays and objects are named by kind alone, so their contents do not swell the
            // message.
            return "sequence";
        case json::Kind::Object:
            return "map";
    }
    // Reached only when kind() matches none of the cases above.
    return "value";
}

namespace expected {

std::string structure(std::string_view name) {
    return fmt::format("struct {}", name);
}

std::string structure_with_elements(std::string_view name, std::size_t n) {
    return fmt::format("struct {} with {} elements", name, n);
}

std::string elements_in_sequence(std::size_t n) {
    // Only 1 takes the singular; 0 gives "0 elements in sequence".
    return n == 1 ? "1 element in sequence" : fmt::format("{} elements in sequence", n);
}

std::string tagged_enum(std::string_view name) {
    return fmt::format("internally tagged enum {}", name);
}

// Words the choice by count: two labels are joined with "or", and three give "one of `a`, `b`,
// `c`". An empty list gives an empty string, so a caller has to word that case itself.
std::string one_of(std::span<const std::string> labels) {
    switch (labels.size()) {
        case 0:
            return "";
        case 1:
            return fmt::format("`{}`", labels[0]);
        case 2:
            return fmt::format("`{}` or `{}`", labels[0], labels[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < labels.size(); ++i) {
                if (i > 0) out += ", ";
                out += fmt::format("`{}`", labels[i]);
            }
            return out;
        }
    }
}

}  // namespace expected

json::Error missing_field(std::string_view key, const json::Value* at) {
    return json::Error(fmt::format("missing field `{}`", key), at);
}

json::Error duplicate_field(std::string_view key, const json::Value* at) {
    return json::Error(fmt::format("duplicate field `{}`", key), at);
}

// Meant for a value of the wrong kind, such as "invalid type: boolean `true`, expected u16".
json::Error invalid_type(const json::Value& found, std::string_view expected, FoundStyle style) {
    return json::Error(fmt::format("invalid type: {}, expected {}", describe(found, style), expected),
                       &found);
}

// Meant for a value of a fitting kind that is out of range: Integer::read reports 70000 for a
// 16-bit target as "invalid value: integer `70000`, expected ..." followed by the type's name.
json::Error invalid_value(const json::Value& found, std::string_view expected, FoundStyle style) {
    return json::Error(fmt::format("invalid value: {}, expected {}", describe(found, style), expected),
                       &found);
}

// A bare count has no JSON value to describe, so the length and the value to point at arrive
// separately.
json::Error invalid_length(std::size_t length, std::string_view expected, const json::Value* at) {
    return json::Error(fmt::format("invalid length {}, expected {}", length, expected), at);
}

json::Error unknown_variant(std::string_view label, std::span<const std::string> labels,
                            const json::Value* at) {
    // Without this case one_of would return nothing and the message would break off after
    // "expected".
    if (labels.empty())
        return json::Error(fmt::format("unknown variant `{}`, there are no variants", label), at);
    return json::Error(fmt::format("unknown variant `{}`, expected {}", label, expected::one_of(labels)), at);
}

}  // namespace common::record
