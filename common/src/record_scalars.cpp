/*
 * Reads single JSON values as strings, booleans, integers and doubles. Each read asks the value
 * for the wanted kind and returns it, or reports what was found against what was expected, in the
 * style set by the options. Integers separate two failures: a whole number outside the target's
 * range is an invalid value, and anything else is an invalid type.
 */
#include <limits>
#include <type_traits>

#include "common/record/scalars.hpp"

namespace common::record {
namespace {

// A type without a branch here returns nothing, which makes the constexpr name in Integer::read
// fail to compile.
template <class Int>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<Int, std::uint16_t>) return expected::u16;
    if constexpr (std::is_same_v<Int, std::uint32_t>) return expected::u32;
    if constexpr (std::is_same_v<Int, std::uint64_t>) return expected::u64;
    if constexpr (std::is_same_v<Int, std::int64_t>) return expected::i64;
}

}  // namespace

json::Result<std::string> Text::read(const json::Value& value, const Options& options) const {
    if (const std::string* text = value.if_string()) return *text;
    return invalid_type(value, expected::a_string, options.found_style);
}

json::Result<bool> Boolean::read(const json::Value& value, const Options& options) const {
    if (const bool* truth = value.if_bool()) return *truth;
    return invalid_type(value, expected::a_boolean, options.found_style);
}

template <class Int>
json::Result<Int> Integer<Int>::read(const json::Value& value, const Options& options) const {
    using limits = std::numeric_limits<Int>;
    constexpr std::string_view name = integer_name<Int>();
    if (const std::uint64_t* u = value.if_unsigned()) {
        // The comparison is made in 64 bits, before the cast could wrap: 70000 exceeds 65535 and
        // is refused for uint16_t instead of becoming 4464.
        if (*u > static_cast<std::uint64_t>(limits::max()))
            return invalid_value(value, name, options.found_style);
        return static_cast<Int>(*u);
    }
    if (const std::int64_t* i = value.if_signed()) {
        // Signed values are negative: only a signed type can hold them.
        if constexpr (std::is_signed_v<Int>) {
            if (*i >= static_cast<std::int64_t>(limits::min())) return static_cast<Int>(*i);
        }
        return invalid_value(value, name, options.found_style);
    }
    return invalid_type(value, name, options.found_style);
}

// The template body lives in this source file, so other files can link only against the types
// instantiated here.
template struct Integer<std::uint16_t>;
template struct Integer<std::uint32_t>;
template struct Integer<std::uint64_t>;
template struct Integer<std::int64_t>;

json::Result<double> Float64::read(const json::Value& value, const Options& options) const {
    if (auto x = value.as_f64()) return *x;
    return invalid_type(value, expected::f64, options.found_style);
}

}  // namespace common::record
