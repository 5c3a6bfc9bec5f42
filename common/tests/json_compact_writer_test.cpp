/*
 * Checks the compact JSON writer by comparing exact output strings. The table cases go through
 * rewrite, which parses a text and writes it back, so they pin what reader and writer do together.
 * The last test builds its value directly and so exercises the writer without the parser.
 */
#include "common/json/compact_writer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/reader.hpp"

namespace {

using common::json::Value;
using common::json::write_compact;

// EXPECT_TRUE lets the function go on after a refused text, so an empty string is returned instead
// of reading a value that is not there.
std::string rewrite(const std::string& text) {
    auto value = common::json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? write_compact(*value) : "";
}

TEST(JsonCompactWriter, WritesAGenericDocumentSortedAndCompact) {
    // Integers keep their digits up to 18446744073709551615; one more no longer fits 64 bits and
    // prints as the double 1.8446744073709552e19. Integer types have no negative zero, so -0
    // becomes -0.0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"( { "b" : 1 , "a" : [ true , false , null ] } )", R"({"a":[true,false,null],"b":1})"},
        {R"({"k":1,"j":2,"k":3})", R"({"j":2,"k":3})"},  // the last of duplicate keys
        {R"({"\u00e9":1,"z":2,"Z":3,"":4})", "{\"\":4,\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},  // byte order
        {R"({"n":{"y":[{"b":1,"a":2}],"x":{}}})", R"({"n":{"x":{},"y":[{"a":2,"b":1}]}})"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"-0", "-0.0"},
        {"5.0", "5.0"},
        {"2.50", "2.5"},
        {"1e3", "1000.0"},
        {"1e16", "1e16"},
        {"1.5e-7", "1.5e-7"},
        {"0.0001", "0.0001"},
        {"1e300", "1e300"},
        {"[]", "[]"},
        {"{}", "{}"},
        {R"("\"\\\/\b\f\n\r\t\u0001\u001f\u007f")", "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7F\""},
        {R"("\ud83d\ude00 \u2014")", "\"\xF0\x9F\x98\x80 \xE2\x80\x94\""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(rewrite(text), expected) << text;
}

TEST(JsonCompactWriter, WritesBuiltValuesToo) {
    common::json::Object object;
    object.push_back({"wt", Value::null()});
    object.push_back({"group", Value::u64(0)});
    object.push_back({"offset", Value::i64(-3)});
    object.push_back({"rate", Value::f64(29.97)});
    EXPECT_EQ(write_compact(Value::object(std::move(object))),
              R"({"group":0,"offset":-3,"rate":29.97,"wt":null})");
}

}  // namespace
