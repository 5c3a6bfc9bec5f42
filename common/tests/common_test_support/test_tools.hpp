#pragma once

// Tests that drive an outside tool (Chromium, the Node modules of the browser
// checks, ngtcp2's example server) skip with the reason when it is missing,
// so that a test program run by hand on a machine without the test packages
// says what it did not check. scripts/test.sh, which installs them, sets
// RZ_REQUIRE_TEST_TOOLS=1: there a missing tool fails the test.
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace test_support {

inline bool test_tools_required() {
    const char* required = std::getenv("RZ_REQUIRE_TEST_TOOLS");
    return required != nullptr && std::string_view(required) == "1";
}

}  // namespace test_support

// Ends the test when `present` is false: skipped, or failed under scripts/test.sh.
#define RZ_NEEDS_TEST_TOOL(present, name)                                                     \
    do {                                                                                      \
        if (!(present)) {                                                                     \
            if (test_support::test_tools_required())                                          \
                FAIL() << name << " is missing: run scripts/install-deps.sh test";            \
            GTEST_SKIP() << name << " is missing (scripts/install-deps.sh test installs it)"; \
        }                                                                                     \
    } while (false)
