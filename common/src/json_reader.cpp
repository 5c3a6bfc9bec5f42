// The reading rules and error positions follow the reference system's JSON
// reader: "position" is where reading stopped (the last byte taken), "peek
// position" the byte about to be taken.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/json/reader.hpp"
#include "common/record/errors.hpp"
#include "utf8.hpp"

namespace common::json {
namespace {

// The end-of-text message depends on what was due. After a comma inside an object or array it is
// kEofValue, since another key or element must follow; where a comma, colon or closing bracket
// could come, it is the message of the container.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kOutOfRange = "number out of range";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

Position position_of_index(std::string_view text, std::size_t i) {
    std::size_t start_of_line = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < i; ++k) {
        if (text[k] == '\n') {
            ++line;
            start_of_line = k + 1;
        }
    }
    return {line, i - start_of_line};
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Gives -1 for a character that is not a hex digit; hex_escape relies on this to detect bad input.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Static helpers that work on the private state of the Reader passed in; there is no state of
// their own. `index_` is the next byte to take and `open_` the stack of brackets entered. `first_`
// means that no comma is due before the next member or element. `colon_pending_` and
// `value_pending_` record that a key or element was announced but its colon or value has not been
// taken yet.
struct Reader::Impl {
    static bool at_end(const Reader& r) { return r.index_ >= r.text_.size(); }
    // The caller must have ruled out at_end first.
    static char peek_byte(const Reader& r) { return r.text_[r.index_]; }

    // At position(): the last byte taken.
    static Error error(const Reader& r, const char* message) {
        return Error(message, position_of_index(r.text_, r.index_));
    }
    // At the byte about to be taken (the end of the text when there is none).
    static Error peek_error(const Reader& r, const char* message) {
        return Error(message, position_of_index(r.text_, std::min(r.text_.size(), r.index_ + 1)));
    }

    // The one place where a line feed is accepted, since strings reject raw control characters.
    // That keeps `line_` and `line_start_` in step with `index_` for the location read_value
    // records.
    static void skip_whitespace(Reader& r) {
        while (!at_end(r)) {
            const char c = peek_byte(r);
            if (c == '\n') {
                ++r.line_;
                r.line_start_ = r.index_ + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return;
            }
            ++r.index_;
        }
    }

    // Takes the `:` after a key, when one is due.
    static Status take_colon(Reader& r) {
        if (!r.colon_pending_) return {};
        // Cleared before anything is checked, so repeated calls, as from peek and then read_value,
        // take the colon only once.
        r.colon_pending_ = false;
        skip_whitespace(r);
        if (at_end(r)) return peek_error(r, kEofObject);
        if (peek_byte(r) != ':') return peek_error(r, kExpectedColon);
        ++r.index_;
        return {};
    }

    // Takes an opening bracket that the caller has already seen. The depth is checked before the
    // bracket is taken, so the error points at that bracket. The limit also bounds the recursion
    // of read_value, which enters each nested container through here.
    static Status enter(Reader& r, char bracket) {
        if (r.open_.size() >= max_depth) return peek_error(r, kRecursionLimit);
        ++r.index_;
        r.open_.push_back(bracket);
        r.first_ = true;
        // Entering the container counts as taking the announced value. Left set, the flag would
        // make the first next_key or next_element read a value that was never announced.
        r.value_pending_ = false;
        return {};
    }

    // Takes the closing bracket. The container just closed was itself an item of its parent, so
    // the parent now needs a comma before its next one. This is why a single `first_` flag serves
    // all levels.
    static void leave(Reader& r) {
        ++r.index_;
        r.open_.pop_back();
        r.first_ = false;
        r.value_pending_ = false;
    }

    // Reads the value announced by next_key or next_element when the caller
    // did not.
    static Status skip_pending(Reader& r) {
        if (!r.value_pending_) return {};
        // A skipped value is still parsed in full, so a syntax error inside it is reported.
        // read_value also takes the colon that may still be due.
        auto skipped = r.read_value();
        if (!skipped) return std::move(skipped).error();
        return {};
    }

    // Checks the letters after the first one, which the caller has taken. Each byte is taken
    // before it is compared, so the error points at the byte that differs: "nul1" fails at the
    // `1`.
    static Status parse_ident(Reader& r, std::string_view rest) {
        for (char expected : rest) {
            if (at_end(r)) return error(r, kEofValue);
            const char c = peek_byte(r);
            ++r.index_;
            if (c != expected) return error(r, kExpectedIdent);
        }
        return {};
    }

    // Reads four hex digits of a \u escape.
    static Result<std::uint16_t> hex_escape(Reader& r) {
        if (r.text_.size() - r.index_ < 4) {
            // Moves to the end so that the error is placed there and not at the start of the
            // escape.
            r.index_ = r.text_.size();
            return error(r, kEofString);
        }
        unsigned value = 0;
        bool valid = true;
        for (int k = 0; k < 4; ++k) {
            const int digit = hex_value(r.text_[r.index_ + k]);
            if (digit < 0) valid = false;
            // The maximum keeps -1 from wrapping to a huge unsigned number; the sum is discarded
            // anyway once `valid` is false.
            value = value * 16 + static_cast<unsigned>(std::max(digit, 0));
        }
        // All four characters are taken before a bad digit is reported, so the error stands at the
        // fourth one.
        r.index_ += 4;
        if (!valid) return error(r, kInvalidEscape);
        return static_cast<std::uint16_t>(value);
    }

    // After "\u": one code point, a surrogate pair counting as one.
    static Status unicode_escape(Reader& r, std::string& out) {
        auto first = hex_escape(r);
        if (!first) return std::move(first).error();
        const unsigned n1 = *first;
        // A trailing surrogate cannot come first, and it gets the same message as a missing
        // partner.
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(r, kLoneSurrogate);
        if (n1 < 0xD800 || n1 > 0xDBFF) {
            utf8::append(out, n1);
            return {};
        }
        for (char expected : {'\\', 'u'}) {
            if (at_end(r)) return error(r, kEofString);
            const char c = peek_byte(r);
            ++r.index_;
            if (c != expected) return error(r, kEndOfHexEscape);
        }
        auto second = hex_escape(r);
        if (!second) return std::move(second).error();
        const unsigned n2 = *second;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return error(r, kLoneSurrogate);
        utf8::append(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return {};
    }

    // After the opening quote: the rest of a string, escapes decoded.
    static Result<std::string> string_rest(Reader& r) {
        std::string out;
        // `start` marks the beginning of a run of plain bytes, which is copied in one piece when a
        // quote, backslash or control character ends it.
        std::size_t start = r.index_;
        for (;;) {
            while (!at_end(r)) {
                // The unsigned type matters: with a signed char, bytes from 0x80 up would be
                // negative and count as below 0x20.
                const auto c = static_cast<unsigned char>(peek_byte(r));
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++r.index_;
            }
            if (at_end(r)) return error(r, kEofString);
            const char c = peek_byte(r);
            out.append(r.text_.substr(start, r.index_ - start));
            ++r.index_;
            if (c == '"') {
                // UTF-8 is checked once over the whole decoded string, so an ill-formed byte is
                // reported at the closing quote and not where it stands.
                if (!utf8::valid(out)) return error(r, kInvalidCodePoint);
                return out;
            }
            if (c != '\\') return error(r, kControlCharacter);
            if (at_end(r)) return error(r, kEofString);
            const char escape = peek_byte(r);
            ++r.index_;
            switch (escape) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u':
                    if (auto decoded = unicode_escape(r, out); !decoded) return std::move(decoded).error();
                    break;
                default:
                    return error(r, kInvalidEscape);
            }
            // The next run starts after the escape, whose decoded form is already in `out`.
            start = r.index_;
        }
    }

    // A number from its first byte ('-' or a digit).
    static Result<Value> number(Reader& r) {
        const std::size_t start = r.index_;
        const bool negative = peek_byte(r) == '-';
        if (negative) ++r.index_;
        if (at_end(r)) return error(r, kEofValue);
        const char first = peek_byte(r);
        ++r.index_;
        std::uint64_t significand = 0;
        bool beyond_u64 = false;
        bool nonzero = false;
        // The decimal exponent of the leading digit (1 for 1..9, 2 for 10..99,
        // -1 for 0.0x ...), counted from the digits; the written exponent is
        // added later.
        std::int64_t magnitude = 0;
        if (first == '0') {
            // JSON allows no leading zeros, so "01" fails at the `1`.
            if (!at_end(r) && is_digit(peek_byte(r))) return peek_error(r, kInvalidNumber);
        } else if (first >= '1' && first <= '9') {
            significand = static_cast<std::uint64_t>(first - '0');
            nonzero = true;
            magnitude = 1;
            while (!at_end(r) && is_digit(peek_byte(r))) {
                const auto digit = static_cast<std::uint64_t>(peek_byte(r) - '0');
                // Tests whether significand * 10 + digit would exceed the maximum without
                // computing it. With 1844674407370955161 read so far, a final 5 still fits and a
                // final 6 does not.
                if (!beyond_u64 && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    beyond_u64 = true;
                }
                if (!beyond_u64) significand = significand * 10 + digit;
                // Digits are still counted after the significand has stopped growing, because the
                // overflow check at the end needs the full magnitude.
                ++magnitude;
                ++r.index_;
            }
        } else {
            return error(r, kInvalidNumber);
        }

        bool integer = true;
        if (!at_end(r) && peek_byte(r) == '.') {
            integer = false;
            ++r.index_;
            std::size_t digits = 0;
            while (!at_end(r) && is_digit(peek_byte(r))) {
                if (peek_byte(r) != '0' && !nonzero) {
                    nonzero = true;
                    // Set by the first non-zero digit when the integer part is zero: 0.5 gives 0
                    // and 0.05 gives -1.
                    magnitude = -static_cast<std::int64_t>(digits);
                }
                ++digits;
                ++r.index_;
            }
            // At least one digit must follow the point, so "1." and "1.e5" are both errors.
            if (digits == 0) return at_end(r) ? peek_error(r, kEofValue) : peek_error(r, kInvalidNumber);
        }
        if (!at_end(r) && (peek_byte(r) == 'e' || peek_byte(r) == 'E')) {
            integer = false;
            ++r.index_;
            bool negative_exponent = false;
            if (!at_end(r) && (peek_byte(r) == '+' || peek_byte(r) == '-')) {
                negative_exponent = peek_byte(r) == '-';
                ++r.index_;
            }
            if (at_end(r)) return error(r, kEofValue);
            const char lead = peek_byte(r);
            ++r.index_;
            if (!is_digit(lead)) return error(r, kInvalidNumber);
            std::int64_t exponent = lead - '0';
            bool overflowed = false;
            while (!at_end(r) && is_digit(peek_byte(r))) {
                const int digit = peek_byte(r) - '0';
                ++r.index_;
                // The exponent is kept within 32 bits, so adding it to the 64-bit magnitude below
                // cannot overflow for any exponent that gets there.
                if (!overflowed && exponent > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
                    // Far beyond any double: a non-zero number overflows at
                    // once, anything else reads as zero.
                    if (nonzero && !negative_exponent) return error(r, kOutOfRange);
                    overflowed = true;
                }
                if (!overflowed) exponent = exponent * 10 + digit;
            }
            // Reached after the remaining exponent digits have been taken, for example by
            // 0e99999999999 or 5e-99999999999. The sign is kept.
            if (overflowed) return Value::f64(negative ? -0.0 : 0.0);
            magnitude += negative_exponent ? -exponent : exponent;
        }

        // Integers that fit stay exact; the others, such as 18446744073709551616 or
        // -9223372036854775809, fall through and become doubles.
        if (integer && !beyond_u64) {
            if (!negative) return Value::u64(significand);
            constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
            // An integer has no negative zero, so "-0" becomes a double to keep its sign.
            if (significand == 0) return Value::f64(-0.0);
            if (significand < min_magnitude) return Value::i64(-static_cast<std::int64_t>(significand));
            // 2^63 does not fit in a signed 64-bit integer, so the minimum is returned directly
            // instead of by negation.
            if (significand == min_magnitude) return Value::i64(std::numeric_limits<std::int64_t>::min());
        }
        const char* begin = r.text_.data() + start;
        const char* end = r.text_.data() + r.index_;
        double x = 0.0;
        // Parses the original text, sign included, so the result is rounded from all the digits
        // and not from the truncated significand.
        const auto parsed = std::from_chars(begin, end, x);
        if (parsed.ec == std::errc::result_out_of_range) {
            // from_chars reports overflow and underflow with the same code, and the magnitude
            // tells them apart. 1e400 has magnitude 401 and is an error; 1e-400 has -399 and reads
            // as zero.
            if (nonzero && magnitude > 0) return error(r, kOutOfRange);
            x = negative ? -0.0 : 0.0;
        } else if (parsed.ec != std::errc() || parsed.ptr != end) {
            return error(r, kInvalidNumber);
        }
        return Value::f64(x);
    }

    // Describes the next value for an "invalid type" error; reads a scalar,
    // does not enter an object or array.
    static Error describe_next(Reader& r, std::string_view expected) {
        // Harmless when the caller has already taken the colon, as begin_object and read_string
        // have. invalid_type calls this without doing so.
        if (auto colon = take_colon(r); !colon) return std::move(colon).error();
        skip_whitespace(r);
        if (at_end(r)) return peek_error(r, kEofValue);
        Value found;
        switch (peek_byte(r)) {
            case 'n':
                ++r.index_;
                if (auto s = parse_ident(r, "ull"); !s) return std::move(s).error();
                // `found` keeps its default value here, which stands for null.
                break;
            case 't':
                ++r.index_;
                if (auto s = parse_ident(r, "rue"); !s) return std::move(s).error();
                found = Value::boolean(true);
                break;
            case 'f':
                ++r.index_;
                if (auto s = parse_ident(r, "alse"); !s) return std::move(s).error();
                found = Value::boolean(false);
                break;
            case '"': {
                ++r.index_;
                auto s = string_rest(r);
                if (!s) return std::move(s).error();
                found = Value::string(std::move(s).value());
                break;
            }
            case '[':
                // The bracket is not taken, so an empty container is enough to name the kind and
                // the error is placed just before the bracket.
                found = Value::array({});
                break;
            case '{':
                found = Value::object({});
                break;
            default: {
                if (peek_byte(r) != '-' && !is_digit(peek_byte(r))) return peek_error(r, kExpectedValue);
                auto n = number(r);
                if (!n) return std::move(n).error();
                found = std::move(n).value();
            }
        }
        r.value_pending_ = false;
        // A scalar has been read by now, so the error stands at its last byte. If the scalar
        // itself was malformed, its syntax error was returned above in place of this one.
        return Error(record::invalid_type(found, expected).message(), r.position());
    }
};

Reader::Reader(std::string_view text) : text_(text) {}

// Takes a pending colon and whitespace but no byte of the value, so it can be called repeatedly
// with the same result. The kind comes from the first byte alone: "nope" counts as Null here and
// fails only when it is read.
Result<Next> Reader::peek() {
    if (auto colon = Impl::take_colon(*this); !colon) return std::move(colon).error();
    Impl::skip_whitespace(*this);
    if (Impl::at_end(*this)) return Impl::peek_error(*this, kEofValue);
    switch (Impl::peek_byte(*this)) {
        case '{':
            return Next::Object;
        case '[':
            return Next::Array;
        case '"':
            return Next::String;
        case 't':
        case 'f':
            return Next::Bool;
        case 'n':
            return Next::Null;
        default:
            if (Impl::peek_byte(*this) == '-' || is_digit(Impl::peek_byte(*this))) return Next::Number;
            return Impl::peek_error(*this, kExpectedValue);
    }
}

// Reads one complete value of any kind, calling itself for nested ones. Containers go through the
// same public begin, next and end calls that outside callers use, so the syntax rules and error
// positions are the same on both paths.
Result<Value> Reader::read_value() {
    auto next = peek();
    if (!next) return std::move(next).error();
    // Marks the announced value as taken; otherwise the next next_key or next_element would try to
    // skip a value that has already been read.
    value_pending_ = false;
    // peek has skipped the whitespace, so this is the 1-based place of the value's first byte. For
    // "  7" it is column 3, while position() would give 2.
    const Position start{line_, index_ - line_start_ + 1};
    Value value;
    switch (*next) {
        case Next::Null:
            ++index_;
            if (auto s = Impl::parse_ident(*this, "ull"); !s) return std::move(s).error();
            break;
        case Next::Bool: {
            const bool truth = Impl::peek_byte(*this) == 't';
            ++index_;
            if (auto s = Impl::parse_ident(*this, truth ? "rue" : "alse"); !s) return std::move(s).error();
            value = Value::boolean(truth);
            break;
        }
        case Next::Number: {
            auto n = Impl::number(*this);
            if (!n) return n;
            value = std::move(n).value();
            break;
        }
        case Next::String: {
            ++index_;
            auto s = Impl::string_rest(*this);
            if (!s) return std::move(s).error();
            value = Value::string(std::move(s).value());
            break;
        }
        case Next::Array: {
            if (auto s = begin_array(); !s) return std::move(s).error();
            Array elements;
            for (;;) {
                auto more = next_element();
                if (!more) return std::move(more).error();
                // A false result leaves the `]` in place for end_array to take.
                if (!*more) break;
                auto element = read_value();
                if (!element) return element;
                elements.push_back(std::move(element).value());
            }
            if (auto s = end_array(); !s) return std::move(s).error();
            value = Value::array(std::move(elements));
            break;
        }
        case Next::Object: {
            if (auto s = begin_object(); !s) return std::move(s).error();
            Object members;
            for (;;) {
                auto key = next_key();
                if (!key) return std::move(key).error();
                if (!*key) break;
                auto member = read_value();
                if (!member) return member;
                // Members are kept in source order, duplicates included; choosing between them is
                // left to whoever uses the object.
                members.push_back(Member{std::move(**key), std::move(member).value()});
            }
            if (auto s = end_object(); !s) return std::move(s).error();
            value = Value::object(std::move(members));
            break;
        }
    }
    value.set_location(start);
    return value;
}

// Reads a string directly, without building a Value. Any other value gives an "invalid type" error
// that names `expected`, unless the text is malformed or ends here.
Result<std::string> Reader::read_string(std::string_view expected) {
    if (auto colon = Impl::take_colon(*this); !colon) return std::move(colon).error();
    Impl::skip_whitespace(*this);
    if (!Impl::at_end(*this) && Impl::peek_byte(*this) == '"') {
        ++index_;
        value_pending_ = false;
        return Impl::string_rest(*this);
    }
    return Impl::describe_next(*this, expected);
}

Error Reader::invalid_type(std::string_view expected) {
    return Impl::describe_next(*this, expected);
}

// A value of another kind is described by describe_next, which reads it if it is a scalar. After
// such an error the reader has moved on, so the call cannot be retried with a different kind.
Status Reader::begin_object() {
    if (auto colon = Impl::take_colon(*this); !colon) return std::move(colon).error();
    Impl::skip_whitespace(*this);
    if (!Impl::at_end(*this) && Impl::peek_byte(*this) == '{') return Impl::enter(*this, '{');
    return Impl::describe_next(*this, record::expected::a_map);
}

// Returns the next key, or an empty optional at the closing brace, which is left for end_object. A
// value the caller did not read after the previous key is skipped first, so callers may ignore
// members they do not know.
Result<std::optional<std::string>> Reader::next_key() {
    if (auto s = Impl::skip_pending(*this); !s) return std::move(s).error();
    Impl::skip_whitespace(*this);
    if (Impl::at_end(*this)) return Impl::peek_error(*this, kEofObject);
    char c = Impl::peek_byte(*this);
    if (c == '}') return std::optional<std::string>();
    // A comma right after the opening brace is not accepted as a separator: "{," falls through and
    // fails as a key that is not a string.
    if (c == ',' && !first_) {
        ++index_;
        Impl::skip_whitespace(*this);
        if (Impl::at_end(*this)) return Impl::peek_error(*this, kEofValue);
        c = Impl::peek_byte(*this);
        if (c == '}') return Impl::peek_error(*this, kTrailingComma);
    } else if (!first_) {
        return Impl::peek_error(*this, kObjectCommaOrEnd);
    }
    first_ = false;
    if (c != '"') return Impl::peek_error(*this, kKeyMustBeString);
    ++index_;
    auto key = Impl::string_rest(*this);
    if (!key) return std::move(key).error();
    // The colon is left for whichever call reads the value, so a missing colon is reported there,
    // and an error raised right after the key is placed before the colon.
    colon_pending_ = true;
    value_pending_ = true;
    return std::optional<std::string>(std::move(key).value());
}

// Requires the closing brace, so further members are an error here. Callers normally loop on
// next_key until it returns an empty optional.
Status Reader::end_object() {
    if (auto s = Impl::skip_pending(*this); !s) return s;
    Impl::skip_whitespace(*this);
    if (Impl::at_end(*this)) return Impl::peek_error(*this, kEofObject);
    switch (Impl::peek_byte(*this)) {
        case '}':
            Impl::leave(*this);
            return {};
        // The comma is reported without looking past it, unlike in end_array.
        case ',':
            return Impl::peek_error(*this, kTrailingComma);
        default:
            return Impl::peek_error(*this, kTrailingCharacters);
    }
}

Status Reader::begin_array() {
    if (auto colon = Impl::take_colon(*this); !colon) return std::move(colon).error();
    Impl::skip_whitespace(*this);
    if (!Impl::at_end(*this) && Impl::peek_byte(*this) == '[') return Impl::enter(*this, '[');
    return Impl::describe_next(*this, record::expected::a_sequence);
}

// Returns true when an element follows, without reading it; the value is checked only when it is
// taken. "[,1]" therefore gives true here and fails with "expected value" in the read.
Result<bool> Reader::next_element() {
    if (auto s = Impl::skip_pending(*this); !s) return std::move(s).error();
    Impl::skip_whitespace(*this);
    if (Impl::at_end(*this)) return Impl::peek_error(*this, kEofList);
    const char c = Impl::peek_byte(*this);
    // The bracket is not taken and no flag changes, so asking again at the end of the array gives
    // false again.
    if (c == ']') return false;
    if (c == ',' && !first_) {
        ++index_;
        Impl::skip_whitespace(*this);
        if (Impl::at_end(*this)) return Impl::peek_error(*this, kEofValue);
        if (Impl::peek_byte(*this) == ']') return Impl::peek_error(*this, kTrailingComma);
    } else if (!first_) {
        return Impl::peek_error(*this, kListCommaOrEnd);
    }
    first_ = false;
    value_pending_ = true;
    return true;
}

Status Reader::end_array() {
    if (auto s = Impl::skip_pending(*this); !s) return s;
    Impl::skip_whitespace(*this);
    if (Impl::at_end(*this)) return Impl::peek_error(*this, kEofList);
    switch (Impl::peek_byte(*this)) {
        case ']':
            Impl::leave(*this);
            return {};
        case ',':
            // Looks past the comma to tell "[1,]", a trailing comma, from "[1,2]", where an
            // element is left over. The error points at the byte after the comma and any
            // whitespace.
            ++index_;
            Impl::skip_whitespace(*this);
            if (!Impl::at_end(*this) && Impl::peek_byte(*this) == ']') {
                return Impl::peek_error(*this, kTrailingComma);
            }
            return Impl::peek_error(*this, kTrailingCharacters);
        default:
            return Impl::peek_error(*this, kTrailingCharacters);
    }
}

// Call this after the top-level value has been read; only whitespace may follow it.
Status Reader::finish() {
    Impl::skip_whitespace(*this);
    if (!Impl::at_end(*this)) return Impl::peek_error(*this, kTrailingCharacters);
    return {};
}

Position Reader::position() const {
    return position_of_index(text_, index_);
}

Error Reader::error(std::string message) const {
    return Error(std::move(message), position());
}

// Places an error found by the caller, such as a missing field, after the closing bracket when
// that is the next byte. For {"a":1} this gives column 7. A pending colon or value is not read, so
// an error raised after a key stays near that key.
Error Reader::close_with_error(std::string message) {
    Impl::skip_whitespace(*this);
    if (!open_.empty() && !Impl::at_end(*this)) {
        const char closing = open_.back() == '{' ? '}' : ']';
        const char c = Impl::peek_byte(*this);
        if (c == closing) {
            Impl::leave(*this);
        } else if (c == ',' && closing == ']') {
            // In an array the separator and the whitespace after it are taken too, so the error is
            // placed just before the next element.
            ++index_;
            Impl::skip_whitespace(*this);
        }
    }
    return error(std::move(message));
}

// Accepts exactly one value with optional whitespace around it; an empty text fails with "EOF
// while parsing a value".
Result<Value> parse(std::string_view text) {
    Reader reader(text);
    auto value = reader.read_value();
    if (!value) return value;
    if (auto rest = reader.finish(); !rest) return std::move(rest).error();
    return value;
}

}  // namespace common::json
