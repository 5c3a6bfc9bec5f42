/*
 * Feeds JSON texts to read_text through one four-field record and checks the values that come out,
 * or the exact error with its line and column. Both tables of cases go through outcome(), which
 * flattens success and failure into one string, so a row is just a text and the string it must
 * give.
 */
#include "common/record/text.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace record = common::record;

struct Bundle {
    std::string token;
    std::string url;
    // This 0 differs from the 86400 declared in the record, so a result of 86400 shows that the
    // record's default was applied.
    std::uint64_t expires_in = 0;
    std::string note;
};

// The order of this list is also the order of the array form: ["t","u",5] sets token, url and
// expires_in, and note takes its default. Moving an entry changes what positional texts mean.
const record::Record<Bundle> bundle("Bundle", {
                                                  record::required("token", &Bundle::token),
                                                  record::required("url", &Bundle::url),
                                                  record::defaulted("expires_in", &Bundle::expires_in, 86400),
                                                  record::defaulted("note", &Bundle::note, std::string()),
                                              });

// The "error: " prefix keeps a failure from passing as a value, and an empty note leaves a
// trailing bar, as in "t|u|86400|".
std::string outcome(const std::string& text) {
    auto read = record::read_text(bundle, text);
    if (!read) return "error: " + read.error().to_string();
    return read->token + "|" + read->url + "|" + std::to_string(read->expires_in) + "|" + read->note;
}

TEST(RecordText, ReadsObjectAndPositionalFormsWithDefaults) {
    // The second row shows that member order is free, that an unknown member is skipped with all
    // its nesting, and that an explicit 0 is kept rather than replaced by the default.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"token":"t","url":"u"})", "t|u|86400|"},
        {R"({"url":"u","other":{"deep":[1,{}]},"token":"t","expires_in":0,"note":" n "})", "t|u|0| n "},
        {R"(  {"token":"","url":""}  )", "||86400|"},
        {R"(["t","u"])", "t|u|86400|"},
        {R"(["t","u",5])", "t|u|5|"},
        {R"(["t","u",5,"n"])", "t|u|5|n"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(outcome(text), expected) << text;
}

TEST(RecordText, PlacesEveryErrorWhereReadingStopped) {
    // Columns count from 1 and mark the last character consumed. A repeated key fails at column
    // 20, the end of the second "token", before its value is read; a wrong integer is read first,
    // so the error is at its own column 10.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"token":"t"})", "missing field `url` at line 1 column 13"},
        {R"({"note":"n"})", "missing field `token` at line 1 column 12"},
        {R"({"token":"t","token":"t","url":"u"})", "duplicate field `token` at line 1 column 20"},
        {R"({"token":1,"url":"u"})", "invalid type: integer `1`, expected a string at line 1 column 10"},
        {R"({"token":{"a":1},"url":"u"})", "invalid type: map, expected a string at line 1 column 9"},
        {R"({"token":"t","url":"u","expires_in":null})",
         "invalid type: null, expected u64 at line 1 column 40"},
        {R"({"token":"t","url":"u","expires_in":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 38"},
        {R"({"token":"t","url":"u","expires_in":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 39"},
        {R"("text")", "invalid type: string \"text\", expected struct Bundle at line 1 column 6"},
        {"42", "invalid type: integer `42`, expected struct Bundle at line 1 column 2"},
        {"[]", "invalid length 0, expected struct Bundle with 4 elements at line 1 column 2"},
        {R"(["t"])", "invalid length 1, expected struct Bundle with 4 elements at line 1 column 5"},
        {R"(["t","u",1,"n",2])", "trailing characters at line 1 column 16"},
        {R"({"token":"t","url":"u"} x)", "trailing characters at line 1 column 25"},
        {R"({"token":"t","url":"u",)", "EOF while parsing a value at line 1 column 23"},
        {R"({"token":"t","url":"u")", "EOF while parsing an object at line 1 column 22"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(outcome(text), "error: " + expected) << text;
}

}  // namespace
