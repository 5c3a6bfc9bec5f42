/*
 * Reads an environment variable and returns it only when it meets the caller's rule; a value that
 * breaks the rule looks the same as an unset one.
 */
#include "support/environment.hpp"

#include <cstdlib>

#include "common/text.hpp"

namespace bv_gateway_runtime::support {

std::optional<std::string> read_env(const char* name, EnvRule rule) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    const bool text = rule == EnvRule::kText || rule == EnvRule::kNonEmptyText;
    if (text && !common::text::is_valid_utf8(value)) return std::nullopt;
    const bool non_empty = rule == EnvRule::kNonEmpty || rule == EnvRule::kNonEmptyText;
    if (non_empty && *value == '\0') return std::nullopt;
    // Copied because a later change to the environment may invalidate getenv's pointer.
    return std::string(value);
}

}  // namespace bv_gateway_runtime::support
