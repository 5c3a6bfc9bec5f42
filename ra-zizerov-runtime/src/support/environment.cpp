#include "support/environment.hpp"

#include <cstdlib>

#include "common/text.hpp"

namespace bv_gateway_runtime::support {

std::optional<std::string> read_env(const char* name, EnvRule rule) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    if (rule != EnvRule::kSet && !common::text::is_valid_utf8(value)) return std::nullopt;
    if (rule == EnvRule::kNonEmptyText && *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace bv_gateway_runtime::support
