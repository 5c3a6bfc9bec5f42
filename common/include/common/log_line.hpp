#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/formatter.h>

namespace common::log {

// A named value logged beside the message: text values print in their
// debug form (common::debug_text::quoted), every other value in the plain
// form given here.
struct Field {
    std::string_view name;
    std::string value;
    bool quoted = false;
};

[[nodiscard]] inline Field text_field(std::string_view name, std::string value) {
    return Field{name, std::move(value), true};
}
[[nodiscard]] inline Field plain_field(std::string_view name, std::string value) {
    return Field{name, std::move(value), false};
}

// "2026-03-01T09:05:07.000042Z": UTC with microseconds.
[[nodiscard]] std::string utc_timestamp(std::chrono::system_clock::time_point time);

// A text with the characters a terminal would act on made visible, so that
// one record stays one line whatever text it carries: line feed, carriage
// return and tab as "\n", "\r", "\t", the other C0 controls and DEL as
// "\x00".."\x1f" and "\x7f" (ESC as "\x1b"), and U+0080..U+009F as
// "\u{80}".."\u{9f}". format_line applies it to the target, the message and
// every field name and plain value (quoted values have their own escapes).
[[nodiscard]] std::string escape_message(std::string_view message);

struct LineParts {
    std::chrono::system_clock::time_point time;
    spdlog::level::level_enum level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
};

// One log line with its line end: time, level right-aligned in five, target
// and ": ", message, then " name=value" per field; with `colour`, terminal
// escape codes dim the time, target and "=", colour the level and set the
// field names in italics.
[[nodiscard]] std::string format_line(const LineParts& parts, bool colour);

// The program's spdlog formatter: the record's logger name is the target,
// its payload the message, and the fields are those handed to
// common::log::write along with it.
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool colour) : colour_(colour) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override;

private:
    bool colour_;
};

}  // namespace common::log
