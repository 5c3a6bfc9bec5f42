/*
 * Pins the exact text that the protocol's status types and enumerations turn into, by comparing it
 * with literal strings. Most status tests start from a copy of one fully filled example, change a
 * few fields and compare the serialized string. Two output routes are covered: the status writer
 * appends JSON text with its members in a fixed order, while the clock and the enumerations become
 * nlohmann::json values, whose dump sorts the keys. The float formatter is also tested alone,
 * since its text must read back as the same number. No test depends on another having run.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bv_gateway_core/protocol/labels.hpp"
#include "bv_gateway_core/protocol/media_mapping.hpp"
#include "bv_gateway_core/protocol/output_kind.hpp"
#include "bv_gateway_core/protocol/status.hpp"
#include "protocol/json_text.hpp"

namespace bv_gateway_core {
namespace {

// JSON has no spelling for infinities or NaN, so the tests below expect null wherever one of these
// goes in.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Leaves the reason and the two last-emitted members unset, so they are absent from the text until
// a test sets them. The flag armed_despite_requirements is on, which adds a member after the
// clock; tests that expect the clock to come last must clear it.
SourceOutputStatus armed_example() {
    SourceOutputStatus status;
    status.display_id = "d";
    status.connector_session_id = "s";
    status.source_observation_seq = 1;
    status.connector_generation = 0;
    status.output_id = "o";
    status.output_seq = 0;
    status.state = OutputState::Armed;
    status.holdover = true;
    // The two uncertainties are floating point and the age is an integer, so the same figure is
    // expected as 1000000000.0 twice and as 1000000000 once.
    status.source_clock = {1000000000.0, 1000000000.0, 1000000000, ClockLockState::Acquiring};
    status.armed_despite_requirements = true;
    return status;
}

// serialize() appends, so the text starts from a fresh string for each call.
std::string written(const SourceOutputStatus& status) {
    std::string out;
    status.serialize(out);
    return out;
}

TEST(StatusWriter, WritesTheArmedExampleByteForByte) {
    EXPECT_EQ(
        written(armed_example()),
        R"({"type":"source_output_status","schema":1,"display_id":"d","connector_session_id":"s",)"
        R"("source_observation_seq":1,"connector_generation":0,"output_id":"o","output_seq":0,)"
        R"("state":"armed","holdover":true,"source_clock":{"offset_uncertainty_ms":1000000000.0,)"
        R"("freq_uncertainty_ppm":1000000000.0,"last_sync_age_ms":1000000000,"lock_state":"acquiring"},)"
        R"("armed_despite_requirements":true})");

    // A false flag is left out altogether, not written as false, so the clock's closing brace is
    // followed directly by the status's own.
    SourceOutputStatus not_despite = armed_example();
    not_despite.armed_despite_requirements = false;
    EXPECT_EQ(
        written(not_despite),
        R"({"type":"source_output_status","schema":1,"display_id":"d","connector_session_id":"s",)"
        R"("source_observation_seq":1,"connector_generation":0,"output_id":"o","output_seq":0,)"
        R"("state":"armed","holdover":true,"source_clock":{"offset_uncertainty_ms":1000000000.0,)"
        R"("freq_uncertainty_ppm":1000000000.0,"last_sync_age_ms":1000000000,"lock_state":"acquiring"}})");
}

TEST(StatusWriter, AppendsToWhatTheBufferAlreadyHolds) {
    std::string out = "prefix";
    armed_example().serialize(out);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test: the old contents stay and the object follows with no separator.
    EXPECT_EQ(out.rfind("prefix{\"type\":", 0), 0u);
}

TEST(StatusWriter, OptionalMembersAppearOnlyWhenPresentAndInPlace) {
    SourceOutputStatus status = armed_example();
    status.armed_despite_requirements = false;
    status.state = OutputState::Stopped;
    status.holdover = false;
    // The second closing brace ends the whole status; it fits here only because the flag was
    // cleared above.
    const std::string clock =
        R"("source_clock":{"offset_uncertainty_ms":1000000000.0,"freq_uncertainty_ppm":1000000000.0,)"
        R"("last_sync_age_ms":1000000000,"lock_state":"acquiring"}})";

    struct Case {
        std::optional<std::string> reason;
        std::optional<std::int64_t> position;
        std::optional<std::string> label;
        // Holds both end members and the trailing comma, so head, middle and clock join without
        // separators.
        std::string middle;  // from "state" to "holdover"
    };
    // Presence is decided by the optional, not by its content: the last row's empty strings are
    // still written as "". Its position is the lowest 64-bit value, whose magnitude does not fit
    // the signed type, so negating it before printing would overflow.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, R"("state":"stopped","holdover":false,)"},
        {"paused", std::nullopt, std::nullopt, R"("state":"stopped","reason":"paused","holdover":false,)"},
        {std::nullopt, -40, "00:00:00:00",
         R"("state":"stopped","last_emitted_timeline_position_ms":-40,)"
         R"("last_emitted_timecode_label":"00:00:00:00","holdover":false,)"},
        {"show_complete", 3600000, std::nullopt,
         R"("state":"stopped","reason":"show_complete","last_emitted_timeline_position_ms":3600000,)"
         R"("holdover":false,)"},
        {std::nullopt, std::nullopt, "01:00:00:00",
         R"("state":"stopped","last_emitted_timecode_label":"01:00:00:00","holdover":false,)"},
        {"", std::numeric_limits<std::int64_t>::min(), "",
         R"("state":"stopped","reason":"","last_emitted_timeline_position_ms":-9223372036854775808,)"
         R"("last_emitted_timecode_label":"","holdover":false,)"},
    };
    const std::string head =
        R"({"type":"source_output_status","schema":1,"display_id":"d","connector_session_id":"s",)"
        R"("source_observation_seq":1,"connector_generation":0,"output_id":"o","output_seq":0,)";
    // One status serves all rows; each pass assigns all three optionals, so nothing is left over
    // from the row before.
    for (const Case& c : cases) {
        status.reason = c.reason;
        status.last_emitted_timeline_position_ms = c.position;
        status.last_emitted_timecode_label = c.label;
        EXPECT_EQ(written(status), head + c.middle + clock) << c.middle;
    }
}

TEST(StatusWriter, WritesUnclampedClockFiguresAsNullAndTheFullAge) {
    SourceOutputStatus status = armed_example();
    status.armed_despite_requirements = false;
    // The never-synced age is expected as 18446744073709551615, the largest unsigned 64-bit value.
    // It must stay an unsigned integer on the way out: a signed type would turn it negative and a
    // double would round it.
    status.source_clock = {kInf, kNaN, SourceClock::kNeverSynced, ClockLockState::Lost};
    EXPECT_NE(
        written(status).find(R"("source_clock":{"offset_uncertainty_ms":null,"freq_uncertainty_ppm":null,)"
                             R"("last_sync_age_ms":18446744073709551615,"lock_state":"lost"}})"),
        std::string::npos)
        << written(status);
    // Negative infinity is tried separately, because a test against the upper limit alone would
    // let it through.
    status.source_clock.offset_uncertainty_ms = -kInf;
    EXPECT_NE(written(status).find(R"("offset_uncertainty_ms":null,)"), std::string::npos);
}

TEST(StatusWriter, EscapesTextsAndKeepsNonAsciiAsUtf8) {
    SourceOutputStatus status = armed_example();
    // Quote, backslash and the control characters with a short JSON escape use that form; 0x01 and
    // 0x1f need the four-digit form with lowercase hex. 0x7f and the slash pass through unchanged.
    status.display_id = "a\"b\nc\\\u00e9\u65e5\x01\x1f\t\b\f\r\x7f/";
    EXPECT_NE(
        written(status).find("\"display_id\":\"a\\\"b\\nc\\\\\u00e9\u65e5\\u0001\\u001f\\t\\b\\f\\r\x7f/\""),
        std::string::npos)
        << written(status);
}

TEST(StatusWriter, ReplacesInvalidUtf8InsteadOfFailing) {
    SourceOutputStatus status = armed_example();
    // Each bad byte gets its own U+FFFD, the bytes ef bf bd, so two replacements are expected
    // after "ok".
    status.output_id = std::string("ok\xff\xc3", 4);  // a stray byte, then a truncated sequence
    status.reason = std::string("\xed\xa0\x80", 3);   // an encoded surrogate
    const std::string out = written(status);
    EXPECT_NE(out.find("\"output_id\":\"ok\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos) << out;
    // Only the member's presence is checked here, leaving open how many replacements the three
    // surrogate bytes produce.
    EXPECT_NE(out.find("\"reason\":\""), std::string::npos);
    // The parser also rejects malformed UTF-8, so this covers the bytes written for the reason as
    // well as the syntax.
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
}

TEST(JsonFloatText, IsShortestRoundTripWithAFractionOrAnExponent) {
    struct Case {
        double value;
        const char* text;
    };
    // The rows straddle both switches of notation: 1e15 is written out with a fraction but 1e16
    // takes an exponent, and 1e-5 is written out but 1e-6 is not. Exponents carry no plus sign or
    // padding, and negative zero keeps its sign.
    const Case cases[] = {
        {1000000000.0, "1000000000.0"},
        {0.25, "0.25"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e300, "1.5e300"},
        {0.0001, "0.0001"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {-1.5e-7, "-1.5e-7"},
        {5e-324, "5e-324"},
        {-12.5, "-12.5"},
        {kInf, "null"},
        {-kInf, "null"},
        {kNaN, "null"},
    };
    for (const Case& c : cases) {
        std::string out;
        json_text::append_float(out, c.value);
        EXPECT_EQ(out, c.text) << c.text;
    }
}

TEST(EnumerationWriters, ForgedCodesReadAsAQuestionMark) {
    // A code past the table (made by a cast) must never be read past its end.
    EXPECT_EQ(wire_label(static_cast<OutputKind>(3)), "?");
    EXPECT_EQ(text_form(static_cast<ClockLockState>(255)), "?");
    // Fault has code 4, so 5 is the first code past the table and would expose a bound that is off
    // by one.
    EXPECT_EQ(serialize(static_cast<OutputState>(5)), nlohmann::json("?"));
    EXPECT_EQ(wire_label(MappingMode::Suspended), "suspended");
    EXPECT_EQ(wire_label(static_cast<MappingMode>(3)), "?");
}

TEST(EnumerationWriters, LabelsTextFormsAndJsonValues) {
    // The arrays are indexed by the enumerator's code, so these loops pin the numeric order as
    // well as the names. A new enumerator needs an entry in both arrays and a higher loop bound to
    // be covered.
    const char* lock_labels[] = {"acquiring", "locked", "degraded", "lost"};
    const char* lock_texts[] = {"Acquiring", "Locked", "Degraded", "Lost"};
    for (int code = 0; code < 4; ++code) {
        auto state = static_cast<ClockLockState>(code);
        EXPECT_EQ(serialize(state), nlohmann::json(lock_labels[code]));
        EXPECT_EQ(text_form(state), lock_texts[code]);
    }
    const char* state_labels[] = {"armed", "rolling", "stopped", "refused", "fault"};
    const char* state_texts[] = {"Armed", "Rolling", "Stopped", "Refused", "Fault"};
    for (int code = 0; code < 5; ++code) {
        auto state = static_cast<OutputState>(code);
        EXPECT_EQ(serialize(state), nlohmann::json(state_labels[code]));
        EXPECT_EQ(text_form(state), state_texts[code]);
    }
    const char* kind_labels[] = {"mtc", "ltc", "artnet"};
    const char* kind_texts[] = {"Mtc", "Ltc", "Artnet"};
    for (int code = 0; code < 3; ++code) {
        auto kind = static_cast<OutputKind>(code);
        EXPECT_EQ(serialize(kind), nlohmann::json(kind_labels[code]));
        EXPECT_EQ(text_form(kind), kind_texts[code]);
    }
    // Assigned to a generic value, an enumeration becomes its label, not its code.
    nlohmann::json document;
    // Without a conversion of its own, nlohmann::json stores an enumeration as its integer, and
    // Ltc would print as 1.
    document["kind"] = OutputKind::Ltc;
    document["state"] = OutputState::Refused;
    document["lock"] = ClockLockState::Degraded;
    EXPECT_EQ(document.dump(), R"({"kind":"ltc","lock":"degraded","state":"refused"})");

    // The wrapper holds the capitalized text form, not the lowercase wire label.
    EXPECT_EQ(optional_text_form(std::optional<OutputState>{OutputState::Armed}), "Some(Armed)");
    EXPECT_EQ(optional_text_form(std::optional<OutputState>{}), "None");
    EXPECT_EQ(optional_text_form(std::optional<OutputKind>{OutputKind::Artnet}), "Some(Artnet)");
}

TEST(SourceClockValue, PrintsWithSortedKeys) {
    SourceClock clock{0.0, 0.0, 0, ClockLockState::Locked};
    EXPECT_EQ(
        clock.serialize().dump(),
        R"({"freq_uncertainty_ppm":0.0,"last_sync_age_ms":0,"lock_state":"locked","offset_uncertainty_ms":0.0})");

    SourceClock unsynced{kNaN, kInf, SourceClock::kNeverSynced, ClockLockState::Acquiring};
    nlohmann::json value = unsynced.serialize();
    // dump() prints a stored NaN or infinity as null too, so the type is checked first: the
    // members must be real nulls, not non-finite numbers.
    EXPECT_TRUE(value["offset_uncertainty_ms"].is_null());
    EXPECT_TRUE(value["freq_uncertainty_ppm"].is_null());
    EXPECT_EQ(
        value.dump(),
        R"({"freq_uncertainty_ppm":null,"last_sync_age_ms":18446744073709551615,"lock_state":"acquiring",)"
        R"("offset_uncertainty_ms":null})");
}

}  // namespace
}  // namespace bv_gateway_core
