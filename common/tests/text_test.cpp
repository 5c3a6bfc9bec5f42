/*
 * Checks trimming, blankness and UTF-8 validation on tables of strings, including malformed bytes,
 * which trim must keep as text while is_valid_utf8 rejects them.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace common::text {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    // The NUL row passes its length explicitly, because a view built from the bare literal would
    // end at the NUL.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\n\v\f\r a b \r\n", "a b"},
        {"\u0085\u00a0x\u1680\u2000\u200a", "x"},
        {"\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
        // Not White_Space: zero-width space, BOM, U+180E, NUL.
        {"\u200bx\ufeff", "\u200bx\ufeff"},
        {"\u180ex", "\u180ex"},
        {std::string_view("\0x", 2), std::string_view("\0x", 2)},
        // Malformed bytes count as text, also next to white space.
        {" \xff ", "\xff"},
        {" \xe3\x80 ", "\xe3\x80"},
        {"\xa0 x", "\xa0 x"},
        {"x \x80", "x \x80"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(trim(input), expected) << input;
        // A text is blank exactly when trimming leaves nothing, so the empty string counts as
        // blank.
        EXPECT_EQ(is_blank(input), expected.empty()) << input;
    }
}

TEST(Text, Utf8Validity) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("ascii \u00e9 \u2014 \U0001F600"));
    EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf"));  // U+10FFFF
    // Covers stray and cut-off sequences, overlong forms, a surrogate and a value above U+10FFFF.
    for (std::string_view bad : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                                 "\xf4\x90\x80\x80", "\x80", "\xe2\x82"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(bad);
    }
}

}  // namespace
}  // namespace common::text
