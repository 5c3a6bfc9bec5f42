#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/json/error.hpp"
#include "common/json/value.hpp"
#include "common/record/errors.hpp"
#include "common/record/options.hpp"

namespace common::record {

// Anything that reads a field's value: scalars below, Record, Enumeration,
// Sequence, TaggedUnion.
template <class R>
concept ValueReader = requires(const R& reader, const json::Value& value, const Options& options) {
    typename R::value_type;
    { reader.read(value, options) } -> std::same_as<json::Result<typename R::value_type>>;
};

// A ValueReader that reads a T.
template <class R, class T>
concept ReaderOf = ValueReader<R> && std::same_as<typename R::value_type, T>;

// A JSON string (escapes decoded, kept as read); "a string".
struct Text {
    using value_type = std::string;
    json::Result<std::string> read(const json::Value& value, const Options& options = {}) const;
};

// true or false; "a boolean".
struct Boolean {
    using value_type = bool;
    json::Result<bool> read(const json::Value& value, const Options& options = {}) const;
};

// A JSON integer written without fraction or exponent, within Int's range:
// "u16", "u32", "u64", "i64". An integer out of range is an invalid value, a
// number held as a double an invalid type.
template <class Int>
struct Integer {
    using value_type = Int;
    json::Result<Int> read(const json::Value& value, const Options& options = {}) const;
};
extern template struct Integer<std::uint16_t>;
extern template struct Integer<std::uint32_t>;
extern template struct Integer<std::uint64_t>;
extern template struct Integer<std::int64_t>;

// Any JSON number, integers converted to the nearest double; "f64".
struct Float64 {
    using value_type = double;
    json::Result<double> read(const json::Value& value, const Options& options = {}) const;
};

// A JSON array of elements read by `Element`; "a sequence".
template <ValueReader Element>
class Sequence {
public:
    using value_type = std::vector<typename Element::value_type>;

    explicit Sequence(Element element) : element_(std::move(element)) {}

    json::Result<value_type> read(const json::Value& value, const Options& options = {}) const {
        const json::Array* array = value.if_array();
        if (array == nullptr) return invalid_type(value, expected::a_sequence, options.found_style);
        value_type out;
        out.reserve(array->size());
        for (const json::Value& element : *array) {
            auto read = element_.read(element, options);
            if (!read) return std::move(read).error();
            out.push_back(std::move(read).value());
        }
        return out;
    }

private:
    Element element_;
};

template <ValueReader Element>
Sequence<Element> sequence(Element element) {
    return Sequence<Element>(std::move(element));
}

// The reader a field of type T gets when none is named.
template <class T>
struct DefaultReaderFor;
template <>
struct DefaultReaderFor<std::string> {
    using type = Text;
};
template <>
struct DefaultReaderFor<bool> {
    using type = Boolean;
};
template <>
struct DefaultReaderFor<std::uint16_t> {
    using type = Integer<std::uint16_t>;
};
template <>
struct DefaultReaderFor<std::uint32_t> {
    using type = Integer<std::uint32_t>;
};
template <>
struct DefaultReaderFor<std::uint64_t> {
    using type = Integer<std::uint64_t>;
};
template <>
struct DefaultReaderFor<std::int64_t> {
    using type = Integer<std::int64_t>;
};
template <>
struct DefaultReaderFor<double> {
    using type = Float64;
};
template <class T>
using DefaultReader = typename DefaultReaderFor<T>::type;

}  // namespace common::record
