/*
 * Converts JSON trees between this library's Value and nlohmann::json, in both directions and by
 * recursion. Each number keeps its unsigned, signed or floating kind, so large integers do not
 * pass through a double.
 */
#include "common/json/nlohmann.hpp"

namespace common::json {

nlohmann::json to_nlohmann(const Value& value) {
    switch (value.kind()) {
        case Kind::Null:
            return nullptr;
        case Kind::Bool:
            return *value.if_bool();
        case Kind::Unsigned:
            return *value.if_unsigned();
        case Kind::Signed:
            return *value.if_signed();
        case Kind::Double:
            return *value.if_double();
        case Kind::String:
            return *value.if_string();
        case Kind::Array: {
            // A default-constructed nlohmann::json is null, so starting from array() is what makes
            // an empty array stay an array. The object case below does the same.
            nlohmann::json out = nlohmann::json::array();
            for (const Value& element : *value.if_array())
                out.push_back(to_nlohmann(element));
            return out;
        }
        case Kind::Object: {
            nlohmann::json out = nlohmann::json::object();
            // Assignment through operator[] lets the last of several members with the same key
            // win.
            for (const Member& member : *value.if_object())
                out[member.key] = to_nlohmann(member.value);
            return out;
        }
    }
    // Reached only if the kind matches none of the cases above.
    return nullptr;
}

Value from_nlohmann(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            return Value::boolean(value.get<bool>());
        // nlohmann keeps signed and unsigned integers apart. A value stored as signed stays signed
        // here even when it is not negative.
        case nlohmann::json::value_t::number_integer:
            return Value::i64(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return Value::u64(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return Value::f64(value.get<double>());
        case nlohmann::json::value_t::string:
            return Value::string(value.get<std::string>());
        case nlohmann::json::value_t::array: {
            Array out;
            out.reserve(value.size());
            for (const auto& element : value)
                out.push_back(from_nlohmann(element));
            return Value::array(std::move(out));
        }
        case nlohmann::json::value_t::object: {
            Object out;
            out.reserve(value.size());
            for (const auto& [key, member] : value.items())
                out.push_back(Member{key, from_nlohmann(member)});
            return Value::object(std::move(out));
        }
        // JSON has no binary type, so the bytes become an array of numbers: the bytes 01 ff give
        // [1,255].
        case nlohmann::json::value_t::binary: {
            Array out;
            for (std::uint8_t byte : value.get_binary())
                out.push_back(Value::u64(byte));
            return Value::array(std::move(out));
        }
        // A discarded value, nlohmann's marker for a failed or filtered parse, is turned into null
        // just like a real null.
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            return Value::null();
    }
    return Value::null();
}

}  // namespace common::json
