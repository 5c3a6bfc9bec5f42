#pragma once

#include <optional>
#include <string>

namespace bv_gateway_runtime::support {

// What an environment variable must be to count as given.
enum class EnvRule {
    kSet,           // set, whatever its bytes, empty included
    kNonEmpty,      // set and not empty, whatever its bytes
    kText,          // set as valid UTF-8, empty included
    kNonEmptyText,  // set as valid UTF-8 and not empty
};

// The variable's value when it meets `rule`; none otherwise.
[[nodiscard]] std::optional<std::string> read_env(const char* name, EnvRule rule);

}  // namespace bv_gateway_runtime::support
