#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace common::json {

// A place in a text: line and column counted from 1; the column counts bytes.
// Column 0 stands before the first byte of a line (nothing read on it yet).
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;

    friend bool operator==(const Position&, const Position&) = default;
};

class Value;
struct Member;
using Array = std::vector<Value>;
// Members in document order; a key may occur more than once.
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Double, String, Array, Object };

// A generic JSON value. Numbers remember how they were written: an integer
// from 0 to 2^64-1 is Unsigned, a negative integer down to -2^63 is Signed,
// every other number (fraction, exponent, "-0", integers beyond those ranges)
// is Double. Each value may carry where it starts in its source text.
class Value {
public:
    Value() = default;  // null

    static Value null();
    static Value boolean(bool b);
    static Value u64(std::uint64_t n);
    // A non-negative integer is held as Unsigned, the way the reader holds it.
    static Value i64(std::int64_t n);
    static Value f64(double x);
    static Value string(std::string s);
    static Value array(Array a);
    static Value object(Object o);

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(data_.index()); }
    [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }

    // The held value when the kind matches, else nullptr.
    [[nodiscard]] const bool* if_bool() const { return std::get_if<1>(&data_); }
    [[nodiscard]] const std::uint64_t* if_unsigned() const { return std::get_if<2>(&data_); }
    [[nodiscard]] const std::int64_t* if_signed() const { return std::get_if<3>(&data_); }
    [[nodiscard]] const double* if_double() const { return std::get_if<4>(&data_); }
    [[nodiscard]] const std::string* if_string() const { return std::get_if<5>(&data_); }
    [[nodiscard]] const Array* if_array() const { return std::get_if<6>(&data_); }
    [[nodiscard]] const Object* if_object() const { return std::get_if<7>(&data_); }
    [[nodiscard]] std::string* if_string() { return std::get_if<5>(&data_); }
    [[nodiscard]] Array* if_array() { return std::get_if<6>(&data_); }
    [[nodiscard]] Object* if_object() { return std::get_if<7>(&data_); }

    // Any number as the nearest double; none for other kinds.
    [[nodiscard]] std::optional<double> as_f64() const;

    // The first member named `key` of an object; nullptr when there is none
    // or this is not an object.
    [[nodiscard]] const Value* find(std::string_view key) const;

    // Where the value starts in its source text, when known.
    [[nodiscard]] const std::optional<Position>& location() const { return location_; }
    void set_location(std::optional<Position> at) { location_ = at; }

    // Compares kinds and contents (member order and duplicates included),
    // not locations.
    friend bool operator==(const Value& a, const Value& b);

private:
    using Data =
        std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
    explicit Value(Data data);

    Data data_;
    std::optional<Position> location_;
};

struct Member {
    std::string key;
    Value value;

    friend bool operator==(const Member&, const Member&) = default;
};

// Defined here, where Member is complete.
inline Value::Value(Data data) : data_(std::move(data)) {}
inline Value Value::null() {
    return Value();
}
inline Value Value::boolean(bool b) {
    return Value(Data(std::in_place_index<1>, b));
}
inline Value Value::u64(std::uint64_t n) {
    return Value(Data(std::in_place_index<2>, n));
}
inline Value Value::i64(std::int64_t n) {
    if (n >= 0) return u64(static_cast<std::uint64_t>(n));
    return Value(Data(std::in_place_index<3>, n));
}
inline Value Value::f64(double x) {
    return Value(Data(std::in_place_index<4>, x));
}
inline Value Value::string(std::string s) {
    return Value(Data(std::in_place_index<5>, std::move(s)));
}
inline Value Value::array(Array a) {
    return Value(Data(std::in_place_index<6>, std::move(a)));
}
inline Value Value::object(Object o) {
    return Value(Data(std::in_place_index<7>, std::move(o)));
}

}  // namespace common::json
