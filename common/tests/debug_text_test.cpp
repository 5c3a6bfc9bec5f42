#include "common/debug_text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace common::debug_text {
namespace {

TEST(DebugText, QuotedEscapesQuotesBackslashesAndControls) {
    const std::pair<std::string_view, std::string> cases[] = {
        {"", "\"\""},
        {"abc", "\"abc\""},
        {"say \"hi\" \\ back", "\"say \\\"hi\\\" \\\\ back\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {std::string_view("\0\x01\x1b\x7f", 4), "\"\\0\\u{1}\\u{1b}\\u{7f}\""},
        // Only U+0080..U+009F of the two-byte range are controls.
        {"\u0080 \u0085 \u009f \u00a0 \u00e9 it's", "\"\\u{80} \\u{85} \\u{9f} \u00a0 \u00e9 it's\""},
        {"\u2014 \U0001F600 \U0010FFFF", "\"\u2014 \U0001F600 \U0010FFFF\""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(debug_text::quoted(text), expected) << testing::PrintToString(text);
}

// Bytes outside well-formed UTF-8 are shown one by one, and never take the
// byte after them along (a lone 0xC2 before 'A' is not a C1 control).
TEST(DebugText, QuotedShowsBytesThatAreNotUtf8) {
    const std::pair<std::string_view, std::string> cases[] = {
        {"\xff", "\"\\x{ff}\""},
        {"x\xc2", "\"x\\x{c2}\""},
        {"\xc2\x41", "\"\\x{c2}A\""},
        {"\xc2\x7f", "\"\\x{c2}\\u{7f}\""},
        {"\x85", "\"\\x{85}\""},
        // Overlong, surrogate, above U+10FFFF, and a cut three-byte sequence.
        {"\xc0\xaf", "\"\\x{c0}\\x{af}\""},
        {"\xed\xa0\x80", "\"\\x{ed}\\x{a0}\\x{80}\""},
        {"\xf4\x90\x80\x80", "\"\\x{f4}\\x{90}\\x{80}\\x{80}\""},
        {"\xe2\x80", "\"\\x{e2}\\x{80}\""},
        {"\xe2\x80\xe2\x80\x94", "\"\\x{e2}\\x{80}\u2014\""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(debug_text::quoted(text), expected) << testing::PrintToString(text);
}

TEST(DebugText, OptionalWrapsTheValuesForm) {
    const auto as_quoted = [](const std::string& text) { return debug_text::quoted(text); };
    EXPECT_EQ(debug_text::optional(std::optional<std::string>("a\"b"), as_quoted), "Some(\"a\\\"b\")");
    EXPECT_EQ(debug_text::optional(std::optional<std::string>(""), as_quoted), "Some(\"\")");
    EXPECT_EQ(debug_text::optional(std::optional<std::string>(), as_quoted), "None");
    const auto plain = [](int x) { return std::to_string(x); };
    EXPECT_EQ(debug_text::optional(std::optional<int>(-3), plain), "Some(-3)");
    EXPECT_EQ(debug_text::optional(std::optional<int>(), plain), "None");
}

}  // namespace
}  // namespace common::debug_text
