/*
 * Checks how a log line is built and which lines get through. The first tests call the formatting
 * functions directly with a fixed time, covering the timestamp, level, target, escaped message and
 * fields, with and without colour. The later ones send real log calls through a temporary default
 * logger that writes into a string, then cover the settings read from the environment and the
 * installed filter. Since the default logger, the installed filter and the environment are shared
 * by the whole program, the tests that change them put them back or leave them open.
 */
#include "common/log_line.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/log.hpp"
#include "common/log_setup.hpp"

namespace common::log {
namespace {

using namespace std::chrono;
namespace lvl = spdlog::level;

// The cast goes to the system clock's own tick, which differs between standard libraries. In the
// literals the digits after the separator are the microseconds, so 1772355907'000042 is 42
// microseconds past that second.
system_clock::time_point at(std::int64_t micros) {
    return system_clock::time_point(duration_cast<system_clock::duration>(microseconds(micros)));
}

// 2026-03-01T09:05:07.000042Z
const system_clock::time_point kMorning = at(1772355907'000042);

TEST(LogLine, TimestampIsUtcWithMicroseconds) {
    // The -1 row needs rounding down: one microsecond before the epoch belongs to the last second
    // of 1969 with .999999, not to second 0 with a negative fraction. The row for 29 February
    // covers the leap day of a century year.
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {1772355907'000042, "2026-03-01T09:05:07.000042Z"},
        {951782400'999999, "2000-02-29T00:00:00.999999Z"},
        {-1, "1969-12-31T23:59:59.999999Z"},
        {4102444800'000000, "2100-01-01T00:00:00.000000Z"},
    };
    for (const auto& [micros, expected] : cases)
        EXPECT_EQ(utc_timestamp(at(micros)), expected);
    // Nanoseconds below the microsecond are cut, not rounded.
    EXPECT_EQ(
        utc_timestamp(system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(1999)))),
        "1970-01-01T00:00:00.000001Z");
}

TEST(LogLine, PlainLinesByLevelWithFields) {
    // A plain field prints its value without quotes, while a text field is quoted and has its
    // inner quotes escaped.
    const std::vector<Field> fields{plain_field("output", "3"), text_field("seq", "a \"b\""),
                                    plain_field("mapping_seq", "Some(7)")};
    struct Case {
        lvl::level_enum level;
        std::string_view target;
        std::string_view message;
        bool with_fields;
        std::string expected;
    };
    // Level names are right-aligned to five characters, which is why INFO and WARN follow two
    // spaces. Critical has no name of its own and prints as ERROR. An empty message still leaves
    // the colon and space after the target.
    const Case cases[] = {
        {lvl::info, "bv_gateway", "hello", false, "2026-03-01T09:05:07.000042Z  INFO bv_gateway: hello\n"},
        {lvl::warn, "bv_gateway_runtime::web", "w", false,
         "2026-03-01T09:05:07.000042Z  WARN bv_gateway_runtime::web: w\n"},
        {lvl::err, "x", "", false, "2026-03-01T09:05:07.000042Z ERROR x: \n"},
        {lvl::critical, "x", "c", false, "2026-03-01T09:05:07.000042Z ERROR x: c\n"},
        {lvl::debug, "bvtime_sync::sync", "d", false,
         "2026-03-01T09:05:07.000042Z DEBUG bvtime_sync::sync: d\n"},
        {lvl::trace, "t", "t", true,
         "2026-03-01T09:05:07.000042Z TRACE t: t output=3 seq=\"a \\\"b\\\"\" mapping_seq=Some(7)\n"},
    };
    for (const Case& c : cases) {
        const auto used = c.with_fields ? std::span<const Field>(fields) : std::span<const Field>();
        EXPECT_EQ(format_line(LineParts{kMorning, c.level, c.target, c.message, used}, false), c.expected);
    }
}

// Each styled part is closed by its own reset, so no style runs on into the message or the field
// value, which stay unstyled. Code 2 is dim, 3 italic, and the thirties are the level colours.
TEST(LogLine, ColouredLineStylesEachPart) {
    const std::vector<Field> fields{plain_field("seq", "4")};
    EXPECT_EQ(format_line(LineParts{kMorning, lvl::info, "bv_gateway", "up", fields}, true),
              "\x1b[2m2026-03-01T09:05:07.000042Z\x1b[0m \x1b[32m INFO\x1b[0m "
              "\x1b[2mbv_gateway\x1b[0m\x1b[2m:\x1b[0m up \x1b[3mseq\x1b[0m\x1b[2m=\x1b[0m4\n");
    const std::pair<lvl::level_enum, std::string> levels[] = {
        {lvl::trace, "\x1b[35mTRACE\x1b[0m"},
        {lvl::debug, "\x1b[34mDEBUG\x1b[0m"},
        {lvl::warn, "\x1b[33m WARN\x1b[0m"},
        {lvl::err, "\x1b[31mERROR\x1b[0m"},
    };
    for (const auto& [level, painted] : levels) {
        // Searching with a space on each side shows that the separators lie outside the colour,
        // while the padding of the level name lies inside it.
        const std::string line = format_line(LineParts{kMorning, level, "t", "m", {}}, true);
        EXPECT_NE(line.find(" " + painted + " "), std::string::npos) << line;
    }
}

TEST(LogLine, MessageEscapesTerminalControls) {
    const std::pair<std::string_view, std::string> cases[] = {
        {"plain \u00e9 \u2014 text", "plain \u00e9 \u2014 text"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"\x07\x08\x0c\x7f", "\\x07\\x08\\x0c\\x7f"},
        {"\u0080\u009b\u009f\u00a0", "\\u{80}\\u{9b}\\u{9f}\u00a0"},
        {"a\tb\nc\r\nd", "a\\tb\\nc\\r\\nd"},
        {std::string_view("nul\0end", 7), "nul\\x00end"},
        // Quotes and backslashes stay as they are.
        {"c \"q\" \\n", "c \"q\" \\n"},
        // A lone 0xC2 at the end, or before a byte outside C1, is left alone.
        {"x\xc2", "x\xc2"},
        {"\xc2\x7f", "\xc2\\x7f"},
    };
    for (const auto& [message, expected] : cases)
        EXPECT_EQ(escape_message(message), expected) << testing::PrintToString(message);
}

TEST(LogLine, EveryControlCharacterIsMadeVisible) {
    const std::pair<char, std::string_view> named[] = {{'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
    for (int code = 0; code < 0x80; ++code) {
        // Skips the printable range, which leaves 0x00 to 0x1F and 0x7F.
        if (code >= 0x20 && code < 0x7f) continue;
        const char c = static_cast<char>(code);
        // Two lower-case hex digits, so code 7 is expected as \x07, unless the loop below finds
        // one of the three short names.
        std::string expected = fmt::format("\\x{:02x}", code);
        for (const auto& [control, name] : named) {
            if (control == c) expected = name;
        }
        // The length is given explicitly, so code 0 is tested as one character rather than as an
        // empty string.
        EXPECT_EQ(escape_message(std::string(1, c)), expected) << "code " << code;
    }
}

// A configured name that carries a line break and a made-up log line must not
// become a second line, in the message or in a field.
TEST(LogLine, TextWithLineBreaksStaysOnOneLine) {
    const std::string forged = "Load TC\n2026-03-01T09:05:07.000042Z ERROR bv_gateway: FORGED\r";
    // The same text goes through an unquoted field and a quoted one, as each writes its value in a
    // different way.
    const std::vector<Field> fields{plain_field("port", forged), text_field("name", forged)};
    const std::string line = format_line(LineParts{kMorning, lvl::info, "bv_gateway", forged, fields}, false);
    // The first line break found must also be the last character, so the closing newline is the
    // only one in the line.
    EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 1) << line;
    EXPECT_EQ(line,
              "2026-03-01T09:05:07.000042Z  INFO bv_gateway: Load TC\\n2026-03-01T09:05:07.000042Z ERROR "
              "bv_gateway: FORGED\\r port=Load TC\\n2026-03-01T09:05:07.000042Z ERROR bv_gateway: FORGED\\r "
              "name=\"Load TC\\n2026-03-01T09:05:07.000042Z ERROR bv_gateway: FORGED\\r\"\n");
}

// Runs `f` with a default logger that formats with LineFormatter into a string.
template <class F>
std::string logged_through_formatter(bool colour, F&& f) {
    // Declared before the sink and the logger because the sink keeps a reference to it and has to
    // be destroyed first.
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_formatter(std::make_unique<LineFormatter>(colour));
    const auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("", sink);
    // The logger itself lets everything through, so a line that is missing from the result was
    // stopped by the target filter.
    logger->set_level(lvl::trace);
    spdlog::set_default_logger(logger);
    f();
    // The old logger goes back before the text is returned, so the caller's own logging no longer
    // reaches this stream.
    spdlog::set_default_logger(previous);
    return out.str();
}

TEST(LogLine, WriteHandsFieldsToTheFormatter) {
    const std::string text = logged_through_formatter(false, [] {
        // The fields do not travel in the message; the formatter adds them after it. The second
        // call has none, so its line would show any left over from the first.
        const Field fields[] = {text_field("from", "d-1"), plain_field("mapping_seq", "None")};
        write(lvl::info, "bv_gateway_runtime::consume", "display changed", fields);
        info("bv_gateway", "no fields {}", 1);
    });
    const auto first_end = text.find('\n');
    ASSERT_NE(first_end, std::string::npos) << text;
    // The time is that of the actual call, so only the part from the level onwards is compared.
    EXPECT_TRUE(
        text.substr(0, first_end)
            .ends_with(" INFO bv_gateway_runtime::consume: display changed from=\"d-1\" mapping_seq=None"))
        << text;
    EXPECT_TRUE(text.substr(first_end + 1).ends_with(" INFO bv_gateway: no fields 1\n")) << text;
    // Once the calls are over no fields may remain pending, or a later line could pick them up.
    EXPECT_TRUE(fields_in_flight().empty());
}

TEST(LogLine, SettingsFromTheEnvironment) {
    struct Case {
        const char* no_color;  // null: unset
        const char* filter;    // null: unset
        bool colour;
        bool debug_passes;
    };
    // An empty NO_COLOR counts as unset, while any other value turns colour off, "0" and a single
    // space included. The filter "bogus=" is malformed and falls back to info, so debug stays
    // shut, and "DEBUG" is accepted in capitals.
    const Case cases[] = {
        {nullptr, nullptr, true, false}, {"", "debug", true, true},   {"1", "bogus=", false, false},
        {"0", "", false, false},         {" ", "DEBUG", false, true},
    };
    // Null has to remove the variable, since an empty value is a case of its own in the table. The
    // final 1 makes setenv overwrite what the previous row left.
    const auto set = [](const char* name, const char* value) {
        if (value == nullptr) {
            unsetenv(name);
        } else {
            setenv(name, value, 1);
        }
    };
    for (const Case& c : cases) {
        set("NO_COLOR", c.no_color);
        set(kFilterVariable, c.filter);
        const LogSettings settings = LogSettings::from_environment();
        EXPECT_EQ(settings.colour, c.colour) << (c.no_color ? c.no_color : "(unset)");
        EXPECT_EQ(settings.filter.enabled("bv_gateway", lvl::debug), c.debug_passes)
            << (c.filter ? c.filter : "(unset)");
        EXPECT_TRUE(settings.filter.enabled("bv_gateway", lvl::info));
    }
    unsetenv("NO_COLOR");
    unsetenv(kFilterVariable);
}

TEST(LogLine, InstalledFilterDecidesPerTarget) {
    // Kept from before the install so that the same logger can be put back at the end.
    const auto previous = spdlog::default_logger();
    install(LogSettings{*LogFilter::parse("warn,bvtime_sync=debug"), false});
    EXPECT_TRUE(target_enabled("bvtime_sync::sync", lvl::debug));
    EXPECT_FALSE(target_enabled("bv_gateway", lvl::info));
    // The logger has one level for all targets, so it must be the most verbose one in the filter.
    // At warn it would drop the debug lines that bvtime_sync is allowed.
    EXPECT_EQ(spdlog::default_logger()->level(), lvl::debug);
    // Lines the filter refuses never reach the sinks.
    const std::string text = logged_through_formatter(false, [] {
        info("bv_gateway", "refused");
        warn("bv_gateway", "passed");
        debug("bvtime_sync::endpoints", "passed too");
    });
    // The helper's logger is open at trace, so only the installed filter can have held this line
    // back.
    EXPECT_EQ(text.find("refused"), std::string::npos) << text;
    EXPECT_NE(text.find("WARN bv_gateway: passed"), std::string::npos) << text;
    EXPECT_NE(text.find("DEBUG bvtime_sync::endpoints: passed too"), std::string::npos) << text;
    // Leave every target open for the other tests of this program.
    install(LogSettings{*LogFilter::parse("trace"), false});
    // Done after the last install, so that the logger from before the test is the one left in
    // place.
    spdlog::set_default_logger(previous);
}

}  // namespace
}  // namespace common::log
