/*
 * Checks read_env under its three rules against a table of values, each put into the environment
 * by a guard that restores the previous state before the next row.
 */
#include "support/environment.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common_test_support/scoped_env_and_temp_dir.hpp"

namespace bv_gateway_runtime::support {
namespace {

TEST(ReadEnv, EachRuleAcceptsWhatItSays) {
    constexpr const char* kName = "RZ_READ_ENV_TEST";
    struct Case {
        std::optional<std::string> value;  // none: unset
        std::optional<std::string> set, text, non_empty_text;
    };
    // The last two rows spell one word in two encodings: c3 a9 is valid UTF-8, a lone e9 is an
    // unfinished sequence, so only kSet returns it.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"", "", "", std::nullopt},
        {"x y", "x y", "x y", "x y"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"caf\xe9", "caf\xe9", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const test_support::ScopedEnv env(kName, c.value);
        const std::string shown = c.value.value_or("(unset)");
        EXPECT_EQ(read_env(kName, EnvRule::kSet), c.set) << shown;
        EXPECT_EQ(read_env(kName, EnvRule::kText), c.text) << shown;
        EXPECT_EQ(read_env(kName, EnvRule::kNonEmptyText), c.non_empty_text) << shown;
    }
}

}  // namespace
}  // namespace bv_gateway_runtime::support
