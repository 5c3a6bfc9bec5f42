/*
 * Reads JSON values as doubles, finds object members and compares values, and renders an Error
 * with its position when it has one.
 */
#include <fmt/format.h>

#include "common/json/error.hpp"
#include "common/json/value.hpp"

namespace common::json {

// Integers beyond 2^53 in magnitude may be rounded by the conversion.
std::optional<double> Value::as_f64() const {
    if (const auto* u = if_unsigned()) return static_cast<double>(*u);
    if (const auto* i = if_signed()) return static_cast<double>(*i);
    if (const auto* d = if_double()) return *d;
    return std::nullopt;
}

// Linear scan: with duplicate keys the first member wins, and a non-object gives nullptr just like
// a missing key.
const Value* Value::find(std::string_view key) const {
    const Object* members = if_object();
    if (members == nullptr) return nullptr;
    for (const Member& member : *members) {
        if (member.key == key) return &member.value;
    }
    return nullptr;
}

bool operator==(const Value& a, const Value& b) {
    return a.data_ == b.data_;
}

std::string Error::to_string() const {
    if (!position_) return message_;
    return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

}  // namespace common::json
