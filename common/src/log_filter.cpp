/*
 * Turns a comma-separated directive string into a filter that decides whether a target may log at
 * a level. Parsing leaves the directives sorted with the longest target first, and enabled()
 * relies on that order because it stops at the first prefix match. For "warn,net=debug", target
 * "net::http" passes at debug, while "db" falls through to the bare "warn" and is refused at info.
 */
#include "common/log_filter.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace common::log {
namespace {

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 6> kLevels{{
        {"trace", spdlog::level::trace},
        {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},
        {"error", spdlog::level::err},
        {"off", spdlog::level::off},
    }};
    for (const auto& [text, level] : kLevels) {
        if (equals_ignoring_case(name, text)) return level;
    }
    return std::nullopt;
}

bool is_target(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-';
    });
}

}  // namespace

// The empty target is a prefix of every string, so this single directive admits info and above
// everywhere.
LogFilter::LogFilter() : directives_{Directive{"", spdlog::level::info}} {}

// One malformed item rejects the whole text, while empty items, as in "info,,", are skipped. A
// text with no directives at all also yields nullopt.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    LogFilter filter;
    filter.directives_.clear();
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = trim_ascii(text.substr(0, comma));
        if (!item.empty()) {
            const std::size_t equals = item.find('=');
            if (equals == std::string_view::npos) {
                // Level names are tried before targets, so a bare "debug" sets the fallback level,
                // whereas a bare "net" opens that target down to trace.
                if (auto level = level_named(item)) {
                    filter.directives_.push_back(Directive{"", *level});
                } else if (is_target(item)) {
                    filter.directives_.push_back(Directive{std::string(item), spdlog::level::trace});
                } else {
                    return std::nullopt;
                }
            } else {
                const std::string_view target = trim_ascii(item.substr(0, equals));
                const auto level = level_named(trim_ascii(item.substr(equals + 1)));
                if (!is_target(target) || !level) return std::nullopt;
                filter.directives_.push_back(Directive{std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (filter.directives_.empty()) return std::nullopt;
    // Longest target first; among equal targets the later directive wins.
    std::reverse(filter.directives_.begin(), filter.directives_.end());
    // Stability preserves the reversed order among equal lengths: "a=info,a=debug" is reversed to
    // debug, info and stays so, letting the later directive match first.
    std::stable_sort(
        filter.directives_.begin(), filter.directives_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

LogFilter LogFilter::from_env_value(const char* directives) {
    if (directives == nullptr) return LogFilter();
    auto parsed = parse(directives);
    return parsed ? std::move(*parsed) : LogFilter();
}

bool LogFilter::enabled(std::string_view target, spdlog::level::level_enum level) const {
    // Off is the highest level value, so without this check a message at that level would pass any
    // matching directive.
    if (level == spdlog::level::off) return false;
    for (const Directive& directive : directives_) {
        // Plain prefix match with no separator check: "net" also covers "network". The first match
        // decides even when it refuses; a shorter target is not consulted.
        if (target.starts_with(directive.target)) return level >= directive.level;
    }
    return false;
}

// The lowest level that any directive admits, usable as a cheap first gate before the per-target
// check.
spdlog::level::level_enum LogFilter::most_verbose() const {
    spdlog::level::level_enum most = spdlog::level::off;
    for (const Directive& directive : directives_)
        most = std::min(most, directive.level);
    return most;
}

}  // namespace common::log
