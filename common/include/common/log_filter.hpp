#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace common::log {

// Which events pass, from a comma-separated list of directives: a level
// ("debug") or a target with a level ("bv_gateway_runtime::clock=trace"). A
// target without "=" passes every level of that target. A directive's target
// matches every target that starts with it; the longest matching target
// decides, and a bare level applies to targets that no directive names.
// Levels: trace, debug, info, warn, error, off, in any case.
class LogFilter {
public:
    // The single directive "info".
    LogFilter();

    // None when any directive is malformed.
    [[nodiscard]] static std::optional<LogFilter> parse(std::string_view directives);

    // The filter the program runs with: `directives` when it parses, else
    // "info" (unset, empty or malformed values fall back without a word).
    [[nodiscard]] static LogFilter from_env_value(const char* directives);

    [[nodiscard]] bool enabled(std::string_view target, spdlog::level::level_enum level) const;

    // The most verbose level any directive lets through.
    [[nodiscard]] spdlog::level::level_enum most_verbose() const;

private:
    struct Directive {
        std::string target;  // empty: every target
        spdlog::level::level_enum level;
    };
    std::vector<Directive> directives_;  // longest target first
};

}  // namespace common::log
