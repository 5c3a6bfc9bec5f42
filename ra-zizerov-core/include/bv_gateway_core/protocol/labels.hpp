#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "common/debug_text.hpp"
#include "common/label_table.hpp"

namespace bv_gateway_core {

// An enumeration takes part by declaring, next to itself, a function
// `wire_labels(E)` returning its common::LabelTable of wire labels (also its
// JSON form), and `text_forms(E)` for its log-line forms where it has them.
template <class E>
concept WireLabelled = std::is_enum_v<E> && requires(E value) {
    { wire_labels(value)[value] } -> std::convertible_to<std::string_view>;
};
template <class E>
concept TextLabelled = std::is_enum_v<E> && requires(E value) {
    { text_forms(value)[value] } -> std::convertible_to<std::string_view>;
};

template <WireLabelled E>
constexpr std::string_view wire_label(E value) noexcept {
    return wire_labels(value)[value];
}

template <TextLabelled E>
constexpr std::string_view text_form(E value) noexcept {
    return text_forms(value)[value];
}

// The log-line form of an optional enumeration value: "None", or "Some(X)"
// with X the value's text form. Log lines of the bench and session code print
// optional states and kinds this way.
template <TextLabelled E>
std::string optional_text_form(const std::optional<E>& value) {
    return common::debug_text::optional(value, [](E x) { return text_form(x); });
}

// The label as a JSON string value. to_json is nlohmann's conversion hook: an
// enumeration placed in a json value is written as its label, not its code.
// Both are instantiated for the protocol's enumerations in enum_labels.cpp.
template <WireLabelled E>
nlohmann::json serialize(E value);
template <WireLabelled E>
void to_json(nlohmann::json& json, E value);

}  // namespace bv_gateway_core
