#pragma once

#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/common.h>

namespace common::log {

struct Field;

// Writes one log line for a target (the module path, e.g.
// "bv_gateway_runtime::provision") through the default spdlog logger's level
// and sinks, when the installed target filter (common/log_setup.hpp) lets it
// through; the target is the record's logger name (pattern flag %n). The
// fields are printed after the message by the program's line formatter.
void write(spdlog::level::level_enum level, std::string_view target, std::string_view text,
           std::span<const Field> fields = {});

// The fields of the record that this thread is writing right now, for the
// formatter; empty outside write().
[[nodiscard]] std::span<const Field> fields_in_flight();

template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(spdlog::level::debug, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(spdlog::level::info, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(spdlog::level::warn, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(spdlog::level::err, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace common::log
