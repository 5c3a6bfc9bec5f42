/*
 * Holds the JSON parser to exact behaviour: which message a bad text gives, at which line and
 * column, and which value a good one gives. The syntax tables all run through one helper that
 * compares message, position and printed form, while the number and string tables compare the
 * decoded value. The later tests drive the pull reader step by step, through a small tag-finding
 * function, to show that it stops at the first fault it meets and shares the nesting limit of a
 * whole parse. Because the positions are exact, a change in when the parser consumes a byte shows
 * up here as a changed column.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/json.hpp"
#include "json_test_support.hpp"

namespace common::json {
namespace {

// Lines count from 1. The column is the number of bytes taken on the current line, so it is 0
// before the first byte and right after a line break: "" fails at 1:0 and "\n" at 2:0. The text is
// a std::string so that a row can hold a zero byte or a built-up run of digits.
struct SyntaxCase {
    std::string text;
    std::string message;
    std::size_t line;
    std::size_t column;
};

// The ASSERT returns from this helper only, so the calling loop still goes on to the remaining
// rows after a failure, and the trace names the row.
void expect_syntax_error(const SyntaxCase& c) {
    SCOPED_TRACE("text: " + c.text);
    auto parsed = parse(c.text);
    ASSERT_FALSE(parsed) << "parsed unexpectedly";
    EXPECT_EQ(parsed.error().message(), c.message);
    EXPECT_EQ(parsed.error().position(), (Position{c.line, c.column}));
    // The printed form is rebuilt from the same three parts, which pins the wording " at line L
    // column C" for each syntax row.
    EXPECT_EQ(parsed.error().to_string(),
              c.message + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column));
}

TEST(JsonParse, StructuralErrorsCarryMessageAndPosition) {
    // At the end of the text the column is that of the last byte taken, so "[1," reports 3.
    // Otherwise it is the byte that could not be accepted: the `1` at column 6 in {"a" 1}, or the
    // closing bracket, not the comma, for a trailing comma. A literal fails at its first wrong
    // letter, so "trUe" gives 3, but [falsey] has a complete `false` by column 6 and its `y` at 7
    // is judged as a missing separator.
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value", 1, 0},
        {"   ", "EOF while parsing a value", 1, 3},
        {"\n", "EOF while parsing a value", 2, 0},
        {"x", "expected value", 1, 1},
        {"\xEF\xBB\xBF{}", "expected value", 1, 1},
        {"{", "EOF while parsing an object", 1, 1},
        {"[", "EOF while parsing a list", 1, 1},
        {"[1", "EOF while parsing a list", 1, 2},
        {"[1,", "EOF while parsing a value", 1, 3},
        {"{\"a\"", "EOF while parsing an object", 1, 4},
        {"{\"a\" 1}", "expected `:`", 1, 6},
        {"{\"a\":}", "expected value", 1, 6},
        {"{\"a\":1", "EOF while parsing an object", 1, 6},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        {"[1 2]", "expected `,` or `]`", 1, 4},
        {"{\"a\":1,}", "trailing comma", 1, 8},
        {"[1,]", "trailing comma", 1, 4},
        {"[1,\n2,\n]", "trailing comma", 3, 1},
        {"{1:2}", "key must be a string", 1, 2},
        {"{,}", "key must be a string", 1, 2},
        {"[,1]", "expected value", 1, 2},
        {"{\"a\":1}}", "trailing characters", 1, 8},
        {"1 2", "trailing characters", 1, 3},
        {"{\"a\":1} \n x", "trailing characters", 2, 2},
        {"nul", "EOF while parsing a value", 1, 3},
        {"nulx", "expected ident", 1, 4},
        {"trUe", "expected ident", 1, 3},
        {"[falsey]", "expected `,` or `]`", 1, 7},
    };
    for (const auto& c : cases)
        expect_syntax_error(c);
}

TEST(JsonParse, StringErrorsCarryMessageAndPosition) {
    const SyntaxCase cases[] = {
        {"\"abc", "EOF while parsing a string", 1, 4},
        {"{\"ab", "EOF while parsing a string", 1, 4},
        {"\"\\", "EOF while parsing a string", 1, 2},
        {"\"\\x\"", "invalid escape", 1, 3},
        {"\"\\u00zz\"", "invalid escape", 1, 7},
        {"\"a\\u00\"", "EOF while parsing a string", 1, 7},
        {"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
        {"\"\\ud800\\n\"", "unexpected end of hex escape", 1, 9},
        {"\"\\ud800", "EOF while parsing a string", 1, 7},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
        {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape", 1, 13},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        {std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string", 1,
         3},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
        // Invalid UTF-8 inside a string is found at its closing quote.
        {"\"\xFF\"", "invalid unicode code point", 1, 3},
        {"[\"ok\", \"\xC3\"]", "invalid unicode code point", 1, 10},
        {"\"\xC0\xAF\"", "invalid unicode code point", 1, 4},          // overlong "/"
        {"\"\xED\xA0\x80\"", "invalid unicode code point", 1, 5},      // encoded surrogate
        {"\"\xF4\x90\x80\x80\"", "invalid unicode code point", 1, 6},  // above U+10FFFF
        {"{\"\xE2\x82\":1}", "invalid unicode code point", 1, 5},      // truncated, in a key
        // Outside strings such bytes start no value or trail it.
        {"\xFF", "expected value", 1, 1},
        {"1\xFF", "trailing characters", 1, 2},
    };
    // Rows with a zero byte are built with an explicit length, since a plain literal would be cut
    // at that byte when converted to std::string.
    for (const auto& c : cases)
        expect_syntax_error(c);
}

TEST(JsonParse, NumberErrorsCarryMessageAndPosition) {
    // A malformed number fails at the byte that breaks the grammar, such as the second digit of
    // "01". A well-formed one that is too large fails at its last byte: 1e400 at 5, and the 400
    // nines at 400. The long exponent is the exception. Two bytes precede it, nine nines still fit
    // in 32 bits, and the tenth does not, which gives column 12 although the text has 13 bytes.
    // The 22-byte row lies just above the largest double, which the table of good numbers accepts.
    const SyntaxCase cases[] = {
        {"-", "EOF while parsing a value", 1, 1},
        {"-a", "invalid number", 1, 2},
        {"[-]", "invalid number", 1, 3},
        {"01", "invalid number", 1, 2},
        {"-01", "invalid number", 1, 3},
        {"1.", "EOF while parsing a value", 1, 2},
        {"1.e5", "invalid number", 1, 3},
        {"[1.]", "invalid number", 1, 4},
        {"1e", "EOF while parsing a value", 1, 2},
        {"1e+", "EOF while parsing a value", 1, 3},
        {"1ex", "invalid number", 1, 3},
        {".5", "expected value", 1, 1},
        {"+1", "expected value", 1, 1},
        {"1e400", "number out of range", 1, 5},
        {"-1e400", "number out of range", 1, 6},
        {"1.7976931348623159e308", "number out of range", 1, 22},
        {std::string(400, '9'), "number out of range", 1, 400},
        // An exponent beyond 32 bits fails at the digit that overflows it.
        {"1e99999999999", "number out of range", 1, 12},
        {"NaN", "expected value", 1, 1},
        {"Infinity", "expected value", 1, 1},
    };
    for (const auto& c : cases)
        expect_syntax_error(c);
}

TEST(JsonParse, NestingLimitIs127Levels) {
    // Each kind string supplies the opening character at index 0 and the closing one at index 1,
    // so arrays and objects go through the same checks.
    for (const char* kind : {"[]", "{}"}) {
        SCOPED_TRACE(kind);
        // Builds `depth` containers around a single 0. The scalar in the middle adds no level, so
        // depth 127 is exactly the deepest text that must be accepted.
        auto nested = [&](std::size_t depth) {
            std::string text;
            for (std::size_t i = 0; i < depth; ++i)
                text += kind[0] == '[' ? "[" : "{\"a\":";
            text += "0";
            for (std::size_t i = 0; i < depth; ++i)
                text += kind[1];
            return text;
        };
        EXPECT_TRUE(parse(nested(127)));
        // One level more must fail as soon as its bracket is met. An array level is one byte wide,
        // so that bracket is at column 128; an object level is the five bytes {"a": and so its
        // brace is at 127 * 5 + 1 = 636.
        auto deep = parse(nested(128));
        ASSERT_FALSE(deep);
        EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
        // At the opening bracket of level 128.
        EXPECT_EQ(deep.error().position(), (Position{1, kind[0] == '[' ? 128u : 127u * 5 + 1}));
    }
}

// Only the field that belongs to `kind` is compared. The others keep their zero defaults, which is
// why the double rows fill in two zeros to reach `d`.
struct NumberCase {
    const char* text;
    Kind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
};

TEST(JsonParse, NumbersRememberHowTheyWereWritten) {
    // A whole number without sign stays unsigned up to 2^64 - 1, and a negative one stays signed
    // down to -2^63; one step past either limit it becomes a double. A fraction or exponent makes
    // a double even of a whole value such as 5.0 or 1e3. -0 is a double too, since an integer
    // could not keep its sign. Too small a value is no error, unlike too large a one: 1e-400 reads
    // as zero. An exponent past 32 bits is accepted when the result is zero anyway, as in
    // 0e99999999999.
    const NumberCase cases[] = {
        {"0", Kind::Unsigned, 0},
        {"42", Kind::Unsigned, 42},
        {"18446744073709551615", Kind::Unsigned, std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", Kind::Double, 0, 0, 18446744073709551616.0},
        {"-1", Kind::Signed, 0, -1},
        {"-9223372036854775808", Kind::Signed, 0, std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775809", Kind::Double, 0, 0, -9223372036854775809.0},
        {"-18446744073709551615", Kind::Double, 0, 0, -18446744073709551615.0},
        {"-0", Kind::Double, 0, 0, -0.0},
        {"-0.0", Kind::Double, 0, 0, -0.0},
        {"1e3", Kind::Double, 0, 0, 1000.0},
        {"5.0", Kind::Double, 0, 0, 5.0},
        {"1E+2", Kind::Double, 0, 0, 100.0},
        {"2.5e-3", Kind::Double, 0, 0, 0.0025},
        {"0.1", Kind::Double, 0, 0, 0.1},
        {"123456789012345678901234567890", Kind::Double, 0, 0, 123456789012345678901234567890.0},
        {"1.7976931348623157e308", Kind::Double, 0, 0, std::numeric_limits<double>::max()},
        {"4.9e-324", Kind::Double, 0, 0, std::numeric_limits<double>::denorm_min()},
        {"1e-400", Kind::Double, 0, 0, 0.0},
        {"-1e-400", Kind::Double, 0, 0, -0.0},
        {"0e99999999999", Kind::Double, 0, 0, 0.0},
        {"1e-99999999999", Kind::Double, 0, 0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse(c.text);
        // An ASSERT in the test body ends the whole test, so the first row that fails here hides
        // those after it.
        ASSERT_TRUE(v) << v.error().to_string();
        // The kind has to match before the switch, because the accessors below are dereferenced
        // without a check of their own.
        ASSERT_EQ(v->kind(), c.kind);
        switch (c.kind) {
            case Kind::Unsigned:
                EXPECT_EQ(*v->if_unsigned(), c.u);
                break;
            case Kind::Signed:
                EXPECT_EQ(*v->if_signed(), c.i);
                break;
            // Takes the double rows, the one remaining kind in the table. Comparing with == would
            // let -0.0 pass for 0.0.
            default:
                // Bit for bit: the nearest double, the sign of zero included.
                EXPECT_EQ(std::bit_cast<std::uint64_t>(*v->if_double()), std::bit_cast<std::uint64_t>(c.d));
        }
    }
}

TEST(JsonParse, StringsDecodeEveryEscape) {
    const struct {
        const char* text;
        std::string decoded;
    } cases[] = {
        {R"("")", ""},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {"\"caf\xC3\xA9 \xF0\x9F\x8E\xAC\"", "caf\xC3\xA9 \xF0\x9F\x8E\xAC"},
        {"\"\x7F\"", "\x7F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse(c.text);
        ASSERT_TRUE(v) << v.error().to_string();
        ASSERT_NE(v->if_string(), nullptr);
        EXPECT_EQ(*v->if_string(), c.decoded);
    }
}

TEST(JsonParse, ObjectsKeepMembersInOrderWithDuplicates) {
    auto v = parse(R"( {"b":1, "a":[true,false,null], "b":{"c":"d"}, "":-2} )");
    ASSERT_TRUE(v) << v.error().to_string();
    const Object* members = v->if_object();
    ASSERT_NE(members, nullptr);
    // Four members, not three: the second "b" neither replaces the first nor is dropped, and the
    // empty key counts like any other.
    ASSERT_EQ(members->size(), 4u);
    EXPECT_EQ((*members)[0], (Member{"b", Value::u64(1)}));
    EXPECT_EQ((*members)[1],
              (Member{"a", Value::array({Value::boolean(true), Value::boolean(false), Value::null()})}));
    EXPECT_EQ((*members)[2], (Member{"b", Value::object({{"c", Value::string("d")}})}));
    EXPECT_EQ((*members)[3], (Member{"", Value::i64(-2)}));
    // find gives the first of duplicate keys.
    EXPECT_EQ(*v->find("b"), Value::u64(1));
    // A key that is absent gives a null pointer, so callers have to test the result before they
    // dereference it.
    EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(JsonParse, ValuesCarryWhereTheyStart) {
    auto v = parse("\n  {\"a\": [1,\n   \"x\"],\n \"b\":null}");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->location(), (Position{2, 3}));
    const Value& a = *v->find("a");
    EXPECT_EQ(a.location(), (Position{2, 9}));
    EXPECT_EQ((*a.if_array())[0].location(), (Position{2, 10}));
    EXPECT_EQ((*a.if_array())[1].location(), (Position{3, 4}));
    EXPECT_EQ(v->find("b")->location(), (Position{4, 6}));
}

// The pull reader, used the way a tag-first message reader uses it.
Result<std::string> read_tag(std::string_view text) {
    Reader r(text);
    auto next = r.peek();
    if (!next) return std::move(next).error();
    // A value that is neither container cannot hold a tag. The reader words the error from the
    // value it finds, so a string or number is quoted in the message.
    if (*next != Next::Object && *next != Next::Array)
        return r.invalid_type("internally tagged enum Message");
    const bool object = *next == Next::Object;
    // The begin call has to match the kind just peeked and the end call further down, which is why
    // the kind is kept in `object`.
    if (auto s = object ? r.begin_object() : r.begin_array(); !s) return std::move(s).error();
    std::optional<std::string> tag;
    // Runs until the container closes instead of stopping at the tag, so that duplicate tags and
    // syntax faults behind it are noticed too.
    for (;;) {
        if (object) {
            // Two layers come back: the outer one fails on a syntax fault, the inner one is empty
            // once the object has ended.
            auto key = r.next_key();
            if (!key) return std::move(key).error();
            if (!*key) break;
            if (**key != "type") continue;  // the value is skipped by the next call
            // Raised on the second key before its value is looked at, so a text that breaks off
            // right after that key still reports the duplicate.
            if (tag) return r.close_with_error("duplicate field `type`");
        } else {
            // In an array the first element is the tag. The rest are read and dropped one by one,
            // which still checks their syntax.
            auto more = r.next_element();
            if (!more) return std::move(more).error();
            if (!*more) break;
            if (tag) {
                if (auto skipped = r.read_value(); !skipped) return std::move(skipped).error();
                continue;
            }
        }
        // The argument is the wording that follows "expected" if the value is no string.
        auto label = r.read_string("variant identifier");
        if (!label) return label;
        tag = std::move(*label);
    }
    // Checked before the container is ended and the rest of the text examined, so {"a":1 } x
    // reports the missing tag at column 8 rather than the stray x.
    if (!tag) return r.close_with_error("missing field `type`");
    if (auto s = object ? r.end_object() : r.end_array(); !s) return std::move(s).error();
    // Only here is anything after the container refused, as in {"type":"x"} x.
    if (auto s = r.finish(); !s) return std::move(s).error();
    return *tag;
}

TEST(JsonReader, FailsAtTheTagBeforeLaterFaults) {
    // The column shows how far the reader got. A scalar of the wrong type is read in full first,
    // so null at columns 9 to 12 reports 12. A container is left untouched, so {"type":{ reports
    // 8, the colon before it. In the row with 5 as the tag, the later "a":} is broken as well, but
    // the type error at column 9 comes first.
    const struct {
        const char* text;
        const char* error;  // empty: reads
    } cases[] = {
        {R"({"a":[1,{"b":2}],"type":"x"})", ""},
        {R"(["x", {"a":1}, 2])", ""},
        {R"({"type":"x"} )", ""},
        {R"({"type":"x","type":"x"})", "duplicate field `type` at line 1 column 18"},
        {R"({"type":"x","type" :"x"})", "duplicate field `type` at line 1 column 19"},
        {R"({"type":"x","type")", "duplicate field `type` at line 1 column 18"},
        {R"({"type":5,"a":})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"type":-1.5})",
         "invalid type: floating point `-1.5`, expected variant identifier at line 1 column 12"},
        {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
        // An object or array is not entered: the error stands before it.
        {R"({"type":{"a" 1}})", "invalid type: map, expected variant identifier at line 1 column 8"},
        {R"({"type": [})", "invalid type: sequence, expected variant identifier at line 1 column 9"},
        {R"({"type":nul})", "expected ident at line 1 column 12"},
        {R"({"type" "x"})", "expected `:` at line 1 column 9"},
        {R"({"a":1})", "missing field `type` at line 1 column 7"},
        {R"({"a":1 } x)", "missing field `type` at line 1 column 8"},
        {"[]", "missing field `type` at line 1 column 2"},
        {"[5]", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {R"("abc")",
         "invalid type: string \"abc\", expected internally tagged enum Message at line 1 column 5"},
        {" 12 ", "invalid type: integer `12`, expected internally tagged enum Message at line 1 column 3"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"?", "expected value at line 1 column 1"},
        // Syntax faults before the tag, or in skipped values, still count.
        {R"({"a":[1,],"type":"x"})", "trailing comma at line 1 column 9"},
        {R"({"type":"x","a":[1 2]})", "expected `,` or `]` at line 1 column 20"},
        {R"({"type":"x"} x)", "trailing characters at line 1 column 14"},
        {R"({"type":"x")", "EOF while parsing an object at line 1 column 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto tag = read_tag(c.text);
        // Each row without an error text uses "x" as its tag, so the expected result needs no
        // column of its own.
        if (*c.error == '\0') {
            ASSERT_TRUE(tag) << tag.error().to_string();
            EXPECT_EQ(*tag, "x");
        } else {
            ASSERT_FALSE(tag) << *tag;
            EXPECT_EQ(tag.error().to_string(), c.error);
        }
    }
}

TEST(JsonReader, ContainerCallsReproduceTheWholeTextParse) {
    // Containers entered through the pull reader nest under the same limit,
    // and their values read the same as a whole parse.
    std::string deep(127, '[');
    // The text is now 127 opening and 127 closing brackets, 254 bytes in all, which is exactly at
    // the limit.
    deep += std::string(127, ']');
    Reader r(deep);
    ASSERT_TRUE(r.begin_array());
    ASSERT_TRUE(*r.next_element());
    // The level entered by begin_array counts, so the value read here holds the remaining 126
    // levels.
    auto inner = r.read_value();
    ASSERT_TRUE(inner);
    // Dropping the outermost pair leaves 252 bytes starting at index 1. Both sides hold the same
    // nesting but start at different columns of their texts.
    EXPECT_EQ(*inner, *parse(deep.substr(1, 252)));
    ASSERT_TRUE(r.end_array());
    EXPECT_TRUE(r.finish());

    // One more pair makes 128 levels. begin_array takes the first, and read_value must refuse the
    // bracket at column 128 instead of starting its count afresh.
    const std::string deeper = "[" + deep + "]";
    Reader too_deep(deeper);
    ASSERT_TRUE(too_deep.begin_array());
    ASSERT_TRUE(*too_deep.next_element());
    auto refused = too_deep.read_value();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, BeginFailsOnOtherValues) {
    // The scalar is consumed to put its value into the message, so the error stands at column 3,
    // on the 5.
    Reader a("  5");
    auto s = a.begin_object();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "invalid type: integer `5`, expected a map at line 1 column 3");
    // The wrong kind of container is not entered, so nothing has been consumed and the column is
    // 0.
    Reader b("{}");
    auto t = b.begin_array();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_string(), "invalid type: map, expected a sequence at line 1 column 0");
}

}  // namespace
}  // namespace common::json
