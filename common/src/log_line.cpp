/*
 * Renders one log record as a single line of text: UTC time, level, target, message, then
 * name=value fields. LineFormatter adapts spdlog's record to LineParts, fetching the fields from
 * fields_in_flight() because the record doesn't carry them, so it has to run on the thread that is
 * inside write(). Control characters in the target, message and field names are escaped, so a
 * newline in them cannot split the line.
 */
#include "common/log_line.hpp"

#include <ctime>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>

#include "common/debug_text.hpp"
#include "common/log.hpp"

namespace common::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

struct LevelLook {
    std::string_view label;
    std::string_view colour;
};

// Labels are padded to five characters so that the columns line up. The default branch also takes
// critical, which is shown as ERROR.
LevelLook look_of(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return {"TRACE", "\x1b[35m"};
        case spdlog::level::debug:
            return {"DEBUG", "\x1b[34m"};
        case spdlog::level::info:
            return {" INFO", "\x1b[32m"};
        case spdlog::level::warn:
            return {" WARN", "\x1b[33m"};
        default:
            return {"ERROR", "\x1b[31m"};
    }
}

void append_styled(std::string& out, std::string_view style, std::string_view text, bool colour) {
    if (!colour) {
        out += text;
        return;
    }
    out += style;
    out += text;
    out += kReset;
}

// The code point of a two-byte UTF-8 sequence in the C1 range, or 0.
unsigned c1_at(std::string_view text, std::size_t i) {
    if (i + 1 < text.size() && static_cast<unsigned char>(text[i]) == 0xC2) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9F) return next;
    }
    return 0;
}

}  // namespace

// Flooring and the borrow below keep times before 1970 correct. One microsecond before the epoch
// gives seconds 0 and fraction -1, which become -1 and 999999, printed as
// 1969-12-31T23:59:59.999999Z.
std::string utc_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(time).time_since_epoch().count();
    auto seconds = micros / 1'000'000;
    auto fraction = micros % 1'000'000;
    if (fraction < 0) {
        fraction += 1'000'000;
        seconds -= 1;
    }
    const auto whole = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&whole, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

std::string escape_message(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        switch (c) {
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test, so
        // UTF-8 text would be escaped byte by byte without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
            continue;
        }
        if (const unsigned code = c1_at(message, i)) {
            out += fmt::format("\\u{{{:x}}}", code);
            ++i;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

std::string format_line(const LineParts& parts, bool colour) {
    std::string out;
    append_styled(out, kDim, utc_timestamp(parts.time), colour);
    out += ' ';
    const LevelLook look = look_of(parts.level);
    append_styled(out, look.colour, look.label, colour);
    out += ' ';
    append_styled(out, kDim, escape_message(parts.target), colour);
    append_styled(out, kDim, ":", colour);
    out += ' ';
    out += escape_message(parts.message);
    for (const Field& field : parts.fields) {
        out += ' ';
        append_styled(out, kItalic, escape_message(field.name), colour);
        append_styled(out, kDim, "=", colour);
        // The field's own flag picks between the quoted debug form and the bare escaped text.
        out += field.quoted ? debug_text::quoted(field.value) : escape_message(field.value);
    }
    out += '\n';
    return out;
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    const std::string line = format_line(
        LineParts{msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                  std::string_view(msg.payload.data(), msg.payload.size()), fields_in_flight()},
        colour_);
    dest.append(line.data(), line.data() + line.size());
}

// The colour choice has to be carried over, or a cloned formatter could style its lines
// differently from the original.
std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
    return std::make_unique<LineFormatter>(colour_);
}

}  // namespace common::log
