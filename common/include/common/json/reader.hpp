#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/error.hpp"
#include "common/json/value.hpp"

namespace common::json {

// Objects and arrays may nest this deep; one level more fails with
// "recursion limit exceeded".
inline constexpr std::size_t max_depth = 127;

// Reads one whole JSON text: a value followed by nothing but whitespace
// ("trailing characters" otherwise). Every value carries its start position.
Result<Value> parse(std::string_view text);

// What the next value of a text starts with.
enum class Next : std::uint8_t { Object, Array, String, Number, Bool, Null };

// A pull reader over one JSON text, for readers that must act while a text is
// being read (fail at a member before later syntax errors, say). Errors carry
// the position where reading stopped; after an error the reader must not be
// used further.
//
// An object is read as begin_object(), then next_key() until it gives none,
// reading each member's value (read_value, read_string, ...) or skipping it
// (calling next_key again skips an unread value), then end_object(). Arrays
// likewise with next_element(). The `:` after a key is taken by whatever
// reads the value next.
//
//     Reader r(text);
//     if (auto s = r.begin_object(); !s) return s.error();
//     for (;;) {
//         auto key = r.next_key();
//         if (!key) return key.error();
//         if (!*key) break;
//         if (**key == "type") {
//             auto tag = r.read_string("variant identifier");
//             ...
//         } else {
//             auto v = r.read_value();
//             ...
//         }
//     }
//     if (auto s = r.end_object(); !s) return s.error();
//     if (auto s = r.finish(); !s) return s.error();
class Reader {
public:
    // The reader views the text, which must outlive it.
    explicit Reader(std::string_view text);
    explicit Reader(const char* text) : Reader(std::string_view(text)) {}
    explicit Reader(std::string&& text) = delete;

    // Skips whitespace (and a pending `:`) and tells what the next value
    // starts with; consumes nothing of the value. Fails at the end of the
    // text ("EOF while parsing a value") or at a byte that starts no value
    // ("expected value").
    Result<Next> peek();

    // Reads one whole value (objects and arrays with everything inside).
    Result<Value> read_value();

    // Reads a string value. Any other value fails with "invalid type: {found},
    // expected {expected}", placed as invalid_type() places it.
    Result<std::string> read_string(std::string_view expected);

    // The error for a next value that is not what the caller wants:
    // "invalid type: {found}, expected {expected}". A scalar is read to
    // describe it (the error stands after it); an object or array is not
    // entered (the error stands before it). A syntax fault met on the way is
    // returned instead.
    Error invalid_type(std::string_view expected);

    // Enters an object; anything else fails as invalid_type("a map").
    Status begin_object();
    // The next member's key, or none when the closing brace is next (it is
    // left for end_object).
    Result<std::optional<std::string>> next_key();
    // Takes the closing brace of the current object.
    Status end_object();

    // Enters an array; anything else fails as invalid_type("a sequence").
    Status begin_array();
    // True when another element follows (read it next), false when the
    // closing bracket is next (it is left for end_array).
    Result<bool> next_element();
    // Takes the closing bracket of the current array.
    Status end_array();

    // After the last value: only whitespace may follow, else "trailing
    // characters".
    Status finish();

    // Where reading stopped: the position of the last byte taken.
    [[nodiscard]] Position position() const;

    // An error at position().
    [[nodiscard]] Error error(std::string message) const;

    // An error found by the caller in the object or array being read (a
    // duplicate or missing field, a wrong length): like the reference reader,
    // it first takes the container's closing bracket when that is next, then
    // places the error where reading stopped.
    Error close_with_error(std::string message);

private:
    struct Impl;
    friend struct Impl;

    std::string_view text_;
    std::size_t index_ = 0;       // next byte to read
    std::size_t line_ = 1;        // line of index_, kept while whitespace is skipped
    std::size_t line_start_ = 0;  // index of the first byte of that line
    std::string open_;            // '{' or '[' per open container, innermost last
    bool first_ = true;           // nothing read yet in the innermost container
    bool colon_pending_ = false;  // a key was read, its `:` not yet
    bool value_pending_ = false;  // a key or element was announced, its value not read yet
};

}  // namespace common::json
