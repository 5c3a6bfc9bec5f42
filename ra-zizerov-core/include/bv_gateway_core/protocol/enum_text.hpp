#pragma once

#include <optional>
#include <string>

namespace bv_gateway_core {

// The log-line form of an optional enumeration value: "None", or "Some(X)"
// with X the value's text form. Log lines of the bench and session code print
// optional states and kinds this way.
template <class Enum>
std::string optional_text_form(const std::optional<Enum>& value) {
    if (!value) return "None";
    std::string out = "Some(";
    out += text_form(*value);
    out += ')';
    return out;
}

}  // namespace bv_gateway_core
