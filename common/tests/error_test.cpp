/*
 * Pins how an Error prints once context has been wrapped around it, both on one line and as a
 * multi-line report. The table cases are built through chain_of and compared in both forms. The
 * other tests check that a hint survives wrapping, and that context on a Result or Status changes
 * failures alone.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/result.hpp"

namespace common {
namespace {

// Takes the phrases outermost first, as they print, so {"a", "b"} starts from Error "b" and wraps
// it in "a". At least one phrase is needed, since back() on an empty vector is undefined.
Error chain_of(std::initializer_list<const char*> phrases) {
    // Built innermost first, the way context is added while unwinding.
    std::vector<std::string> all(phrases.begin(), phrases.end());
    Error e(all.back());
    for (auto it = all.rbegin() + 1; it != all.rend(); ++it)
        e = std::move(e).context(*it);
    return e;
}

TEST(Error, PrintsChainOnOneLineAndAsReport) {
    struct Case {
        // Refers to the phrases without owning them; the arrays behind the lists live as long as
        // cases, which is initialised in place.
        std::initializer_list<const char*> chain;
        const char* one_line;
        const char* report;
    };
    // A single cause gets no number. From two on they count from 0, and index 10 takes one of the
    // leading spaces so that the colons stay aligned.
    const Case cases[] = {
        {{"connect failed"}, "connect failed", "Error: connect failed"},
        {{"reading /x.toml", "permission denied"},
         "reading /x.toml: permission denied",
         "Error: reading /x.toml\n\nCaused by:\n    permission denied"},
        {{"a", "b", "c"}, "a: b: c", "Error: a\n\nCaused by:\n    0: b\n    1: c"},
        {{"o", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"},
         "o: 1: 2: 3: 4: 5: 6: 7: 8: 9: 10: 11",
         "Error: o\n\nCaused by:\n    0: 1\n    1: 2\n    2: 3\n    3: 4\n    4: 5\n    5: 6\n"
         "    6: 7\n    7: 8\n    8: 9\n    9: 10\n   10: 11"},
        // A cause spanning lines keeps its continuation under its own text.
        {{"config unusable", "TOML parse error\nline two"},
         "config unusable: TOML parse error\nline two",
         "Error: config unusable\n\nCaused by:\n    TOML parse error\n    line two"},
        {{"a", "b\nc", "d"}, "a: b\nc: d", "Error: a\n\nCaused by:\n    0: b\n       c\n    1: d"},
    };
    for (const auto& c : cases) {
        Error e = chain_of(c.chain);
        EXPECT_EQ(e.one_line(), c.one_line);
        EXPECT_EQ(e.report(), c.report);
    }
}

// one_line() leaves the hint out, while report() puts it last, after any causes.
TEST(Error, HintFollowsTheReportAndStaysThroughContext) {
    const Error lone = Error("no device").with_hint("hint: plug one in");
    EXPECT_EQ(lone.report(), "Error: no device\nhint: plug one in");
    const Error wrapped = Error("b").with_hint("hint: h").context("a");
    EXPECT_EQ(wrapped.one_line(), "a: b");
    EXPECT_EQ(wrapped.report(), "Error: a\n\nCaused by:\n    b\nhint: h");
    EXPECT_EQ(Error("c").with_hint("hint: h").context("b").context("a").report(),
              "Error: a\n\nCaused by:\n    0: b\n    1: c\nhint: h");
}

TEST(Error, ContextOnResultWrapsOnlyErrors) {
    Result<int> good = 3;
    Result<int> wrapped_good = std::move(good).context("outer");
    ASSERT_TRUE(wrapped_good.ok());
    EXPECT_EQ(*wrapped_good, 3);

    Result<int> bad = Error("inner");
    Result<int> wrapped_bad = std::move(bad).context("outer");
    ASSERT_FALSE(wrapped_bad.ok());
    EXPECT_EQ(wrapped_bad.error().one_line(), "outer: inner");

    Status failed = Error("disk full");
    EXPECT_EQ(std::move(failed).context("writing config").error().one_line(), "writing config: disk full");
    EXPECT_TRUE(Status{}.ok());
}

}  // namespace
}  // namespace common
