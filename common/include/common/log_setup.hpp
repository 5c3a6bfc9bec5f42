#pragma once

#include <string_view>

#include <spdlog/common.h>

#include "common/log_filter.hpp"

namespace common::log {

// The variable that holds the program's log filter directives.
inline constexpr const char* kFilterVariable = "BV_LOG";

struct LogSettings {
    LogFilter filter;
    bool colour = true;

    // BV_LOG (unset or malformed: "info") and NO_COLOR (colour unless it is
    // set and not empty).
    [[nodiscard]] static LogSettings from_environment();
};

// Makes a logger writing the program's line format on standard output the
// process-wide default, with `settings.filter` deciding per target. Stops on
// a broken invariant ("Unable to install global subscriber") when spdlog
// refuses.
void install(const LogSettings& settings);

// Whether the installed filter lets an event through; true for every event
// while none is installed (the default logger's level alone decides).
[[nodiscard]] bool target_enabled(std::string_view target, spdlog::level::level_enum level);

}  // namespace common::log
