#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "bv_gateway_core/protocol/control_message.hpp"

namespace bv_gateway_core::message_checks {

// `text` with the first occurrence of `from` replaced by `to`; fails the test
// when `from` does not occur, so that a case cannot silently test the base.
inline std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string out(text);
    const auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << "'" << from << "' not in " << text;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
}

inline ::testing::AssertionResult reads_as(std::string_view text, const ControlMessage& expected) {
    auto result = ControlMessage::deserialize(text);
    if (!result.ok())
        return ::testing::AssertionFailure() << text << "\n  failed: " << result.error().to_string();
    if (!(*result == expected))
        return ::testing::AssertionFailure() << text << "\n  read, but not as expected";
    return ::testing::AssertionSuccess();
}

inline std::string error_of(std::string_view text) {
    auto result = ControlMessage::deserialize(text);
    if (result.ok()) return "<read>";
    return result.error().to_string();
}

// For "invalid type" and "invalid value" errors, whose description of what
// was found is free: the error's kind and what was wanted.
inline ::testing::AssertionResult fails_with(std::string_view text, std::string_view prefix,
                                             std::string_view suffix) {
    const std::string error = error_of(text);
    const bool match = error.size() >= prefix.size() + suffix.size() && error.rfind(prefix, 0) == 0 &&
                       error.compare(error.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (match) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << text << "\n  gave: " << error << "\n  want: " << prefix << "..." << suffix;
}

}  // namespace bv_gateway_core::message_checks
