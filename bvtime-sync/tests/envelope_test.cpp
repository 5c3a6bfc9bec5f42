/*
 * Covers reading a JSON configuration envelope and applying it to a SyncConfig. Parsing yields
 * either a typed ConfigEnvelope or one error with a line and column, and unknown members are
 * skipped. apply_envelope_json() then has three outcomes: an error for text that does not parse,
 * false for a version other than 1, and true once the envelope has been applied; the configuration
 * changes in the last case alone. Applying replaces the endpoints, sets the profile values that
 * are present and then clamps. Hosts are not filtered at that point but later, in
 * effective_endpoints().
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bvtime_sync/envelope.hpp"
#include "common/json/reader.hpp"
#include "common_test_support/log_capture.hpp"

namespace bvtime_sync {
namespace {

using envelope::apply_envelope_json;
using envelope::apply_envelope_to_config;

ConfigEnvelope parsed(std::string_view text) {
    auto read = ConfigEnvelope::parse(text);
    // The error text is evaluated only when the expectation fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(read) << text << ": " << read.error().to_string();
    // A failed parse is recorded above without ending the test, and the caller goes on with an
    // empty envelope instead of reading a missing value.
    return read ? *read : ConfigEnvelope{};
}

TEST(ConfigEnvelopeParse, ReadsEveryMember) {
    // The unknown members "extra" and "ignored" are skipped along with whatever they contain, so
    // the nested "v" does not count as a second version. The weight and the backoff cap hold the
    // largest 32-bit and 64-bit values, which still have to be read exactly.
    const auto envelope = parsed(R"({
        "v": 1, "ttl_s": 600, "extra": {"v": [null]},
        "sync": {
            "endpoints": [
                {"id": "eu", "wt": "https://eu.x", "ws": "wss://eu.x/ws", "weight": 4294967295, "group": 3},
                {"wt": null, "ws": "wss://b", "ignored": 1},
                {}
            ],
            "profile": {"prefer_webtransport": false, "calibration_round_gap_ms": 20,
                        "calibration_backoff_max_ms": 18446744073709551615, "monitoring_interval_ms": 0}
        }
    })");
    // Weight comes before group in these endpoints, the reverse of the Endpoint type used in
    // SyncConfig, so positional values cannot be carried over from one to the other.
    const ConfigEnvelope expected{.v = 1,
                                  .ttl_s = 600,
                                  .sync = SyncSection{
                                      .endpoints = {{"eu", "https://eu.x", "wss://eu.x/ws", 4294967295u, 3},
                                                    {"", std::nullopt, "wss://b", 0, std::nullopt},
                                                    {}},
                                      .profile = Profile{false, 20, 18446744073709551615u, 0},
                                  }};
    EXPECT_EQ(envelope, expected);
}

TEST(ConfigEnvelopeParse, AbsentAndNullMembersMeanNone) {
    struct Case {
        std::string_view text;
        ConfigEnvelope expected;
    };
    // An empty object is not the same as null: "sync":{} gives an empty section, while "sync":null
    // gives none, and "profile" behaves alike. Names are matched by exact case, so "V" is just
    // another unknown member, and unknown members may be repeated. An envelope without "v" has
    // version 0.
    const Case cases[] = {
        {"{}", {}},
        {" \n{ } \t\r\n", {}},
        {R"({"ttl_s":null,"sync":null})", {}},
        {R"({"v":0,"ttl_s":0})", {.v = 0, .ttl_s = 0}},
        {R"({"sync":{}})", {.sync = SyncSection{}}},
        {R"({"sync":{"endpoints":[],"profile":null}})", {.sync = SyncSection{}}},
        {R"({"sync":{"profile":{}}})", {.sync = SyncSection{.profile = Profile{}}}},
        {R"({"sync":{"profile":{"prefer_webtransport":null,"monitoring_interval_ms":null}}})",
         {.sync = SyncSection{.profile = Profile{}}}},
        {R"({"x":1,"x":2,"V":3,"":null})", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST(ConfigEnvelopeParse, ReadsTheGroupLeniently) {
    struct Case {
        std::string_view group;
        std::optional<std::uint32_t> expected;
    };
    // A group counts only when written as a plain non-negative integer of at most 4294967295.
    // Anything else, even -0, 2.0 or a quoted "2", reads as no group and the rest of the document
    // stays usable. The other numeric fields are strict and refuse the whole document.
    const Case cases[] = {
        {"0", 0u},
        {"2", 2u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"2.0", std::nullopt},
        {"2e0", std::nullopt},
        {R"("2")", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[2]", std::nullopt},
        {R"({"group":2})", std::nullopt},
    };
    for (const auto& c : cases) {
        // The group is pasted in as raw JSON, which lets a row supply a string, an array or an
        // object as well as a number.
        const std::string text =
            R"({"sync":{"endpoints":[{"ws":"wss://a","group":)" + std::string(c.group) + "}]}}";
        const auto envelope = parsed(text);
        ASSERT_TRUE(envelope.sync.has_value()) << text;
        ASSERT_EQ(envelope.sync->endpoints.size(), 1u) << text;
        EXPECT_EQ(envelope.sync->endpoints[0].group, c.expected) << text;

        // The same text also goes straight to lenient_group() as a parsed value, so the rule is
        // checked both on its own and as the envelope reader applies it.
        auto value = common::json::parse(c.group);
        ASSERT_TRUE(value);
        EXPECT_EQ(envelope::lenient_group(*value), c.expected) << c.group;
    }
}

TEST(ConfigEnvelopeParse, RefusesTheWholeDocumentWithTheReadersMessage) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // The column is that of the last character read when the fault was noticed. In {"v":1,"v":1}
    // the repeated name ends with the quote in column 10. An object or array of the wrong type is
    // refused before its bracket is consumed, so {"v":{}} reports column 5, the colon. An integer
    // beyond 64 bits is treated as floating point, which is why 18446744073709551616 gives a type
    // error while 4294967296 gives a value error. Leniency about "group" covers its type, not its
    // syntax, as the last row shows.
    const Case cases[] = {
        // Repeated members, wherever they stand; a later syntax fault is never reached.
        {R"({"v":1,"v":1})", "duplicate field `v` at line 1 column 10"},
        {"{\n  \"v\": 1,\n  \"v\": 2\n}", "duplicate field `v` at line 3 column 5"},
        {R"({"ttl_s":null,"ttl_s":5})", "duplicate field `ttl_s` at line 1 column 21"},
        {R"({"sync":{"profile":null,"profile":{}}})", "duplicate field `profile` at line 1 column 33"},
        {R"({"sync":{"endpoints":[{"group":1,"group":[}]}})", "duplicate field `group` at line 1 column 40"},
        // Null where none is allowed.
        {R"({"v":null})", "invalid type: null, expected u32 at line 1 column 9"},
        {R"({"sync":{"endpoints":null}})", "invalid type: null, expected a sequence at line 1 column 25"},
        {R"({"sync":{"endpoints":[{"id":null}]}})",
         "invalid type: null, expected a string at line 1 column 32"},
        {R"({"sync":{"endpoints":[{"weight":null}]}})",
         "invalid type: null, expected u32 at line 1 column 36"},
        // Numbers outside their field.
        {R"({"v":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
        {R"({"v":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 8"},
        {R"({"v":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        {R"({"ttl_s":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
        {R"({"ttl_s":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 29"},
        {R"({"sync":{"endpoints":[{"weight":-1}]}})",
         "invalid value: integer `-1`, expected u32 at line 1 column 34"},
        {R"({"sync":{"profile":{"monitoring_interval_ms":1e3}}})",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 48"},
        // Other types; containers are refused before they are entered.
        {R"({"v":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 8"},
        {R"({"v":{}})", "invalid type: map, expected u32 at line 1 column 5"},
        {R"({"v":[1]})", "invalid type: sequence, expected u32 at line 1 column 5"},
        {"[]", "invalid type: sequence, expected struct ConfigEnvelope at line 1 column 0"},
        {"null", "invalid type: null, expected struct ConfigEnvelope at line 1 column 4"},
        {R"({"sync":5})", "invalid type: integer `5`, expected struct SyncSection at line 1 column 9"},
        {R"({"sync":[]})", "invalid type: sequence, expected struct SyncSection at line 1 column 8"},
        {R"({"sync":{"endpoints":{}}})", "invalid type: map, expected a sequence at line 1 column 21"},
        {R"({"sync":{"endpoints":[5]}})",
         "invalid type: integer `5`, expected struct EnvelopeEndpoint at line 1 column 23"},
        {R"({"sync":{"endpoints":[{"wt":5}]}})",
         "invalid type: integer `5`, expected a string at line 1 column 29"},
        {R"({"sync":{"profile":[]}})", "invalid type: sequence, expected struct Profile at line 1 column 19"},
        {R"({"sync":{"profile":{"prefer_webtransport":1}}})",
         "invalid type: integer `1`, expected a boolean at line 1 column 43"},
        // A fault in a member comes before anything later in the text.
        {R"({"v":"x",)", "invalid type: string \"x\", expected u32 at line 1 column 8"},
        // Syntax, including text after the object.
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"x":1,"x":2,"v":1)", "EOF while parsing an object at line 1 column 18"},
        {R"({"v":1,})", "trailing comma at line 1 column 8"},
        {R"({"v":01})", "invalid number at line 1 column 7"},
        {R"({"v":1} x)", "trailing characters at line 1 column 9"},
        {R"({"v":1}{})", "trailing characters at line 1 column 8"},
        {R"({"sync":{"endpoints":[{"group":[1,}]}})", "expected value at line 1 column 35"},
    };
    for (const auto& c : cases) {
        auto read = ConfigEnvelope::parse(c.text);
        // Must stop the test on an unexpected success, because error() below needs a failed
        // result.
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().to_string(), c.error) << c.text;
    }
}

// Collects the messages in logged order, so one comparison of vectors catches missing, extra and
// reordered lines.
std::vector<std::string> texts_of(const test_support::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines())
        out.push_back(line.text);
    return out;
}

TEST(ApplyEnvelope, OtherVersionsChangeNothingAndAreLogged) {
    struct Case {
        std::string_view text;
        std::uint32_t version;
    };
    // An envelope without "v" is handled as version 0. The rows that carry a profile or endpoints
    // show that a well-formed section is still ignored when the version does not match.
    const Case cases[] = {
        {"{}", 0},
        {R"({"v":0,"sync":{"profile":{"monitoring_interval_ms":5000}}})", 0},
        {R"({"v":2,"sync":{"endpoints":[{"ws":"wss://a"}]}})", 2},
        {R"({"v":4294967295})", 4294967295u},
    };
    for (const auto& c : cases) {
        SyncConfig config;
        config.pings_per_round_ws = 0;  // would be clamped by an applied envelope
        const SyncConfig before = config;
        test_support::LogCapture logs;
        auto applied = apply_envelope_json(c.text, config);
        // The outer result says whether the text could be parsed, and the bool inside it whether
        // the envelope was applied. An unsupported version is therefore a success holding false.
        ASSERT_TRUE(applied) << c.text;
        EXPECT_FALSE(*applied) << c.text;
        EXPECT_EQ(config, before) << c.text;
        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u) << logs.all_text();
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
        EXPECT_EQ(lines[0].target, "bvtime_sync::envelope");
        EXPECT_EQ(lines[0].text, "ignoring client-config envelope: unsupported version " +
                                     std::to_string(c.version) + " (engine supports 1)");
    }
}

TEST(ApplyEnvelope, UnparseableTextChangesNothing) {
    // In the first two texts everything needed for a change has been read before the fault
    // appears: a repeated "v" at the end, then stray text after the object. The configuration may
    // thus be written only once the whole document has parsed.
    for (std::string_view text :
         {R"({"v":1,"sync":{"endpoints":[{"ws":"wss://a"}]},"v":1})",
          R"({"v":1,"sync":{"profile":{"monitoring_interval_ms":5000}}} x)", "not json"}) {
        SyncConfig config;
        config.pings_per_round_ws = 0;
        const SyncConfig before = config;
        test_support::LogCapture logs;
        // This tests the result itself, not the bool inside it, so it passes only when parsing
        // fails. A failed parse logs nothing here, in contrast to an unsupported version.
        EXPECT_FALSE(apply_envelope_json(text, config)) << text;
        EXPECT_EQ(config, before) << text;
        EXPECT_TRUE(logs.lines().empty()) << logs.all_text();
    }
}

TEST(ApplyEnvelope, VersionOneReplacesEndpointsAndProfileThenClamps) {
    const std::vector<Endpoint> previous{{"old", std::nullopt, "wss://old", 1, 2}};
    struct Case {
        const char* what;
        std::string_view text;
        // Turns a copy of the starting configuration into the expected one. A plain function
        // pointer is enough because the lambdas in the table capture nothing.
        void (*expect)(SyncConfig&);
        std::vector<std::string> logs;
    };
    // Every row expects pings_per_round_ws to go from 0 to 1, which proves that the clamps run
    // even when the envelope brings nothing but its version. An empty endpoint list keeps "old",
    // while a non-empty one replaces it outright, and evil.example stays in because no host is
    // checked yet. In the last row the backoff cap is not mentioned at all, yet it ends at 5000,
    // because the gap of 20000 is clamped to 5000 and the cap may not lie below it.
    const Case cases[] = {
        {"nothing but the version: only the clamps",
         R"({"v":1})",
         [](SyncConfig& c) { c.pings_per_round_ws = 1; },
         {}},
        {"null sync", R"({"v":1,"sync":null})", [](SyncConfig& c) { c.pings_per_round_ws = 1; }, {}},
        {"empty endpoint list keeps the old one",
         R"({"v":1,"sync":{"endpoints":[],"profile":null}})",
         [](SyncConfig& c) { c.pings_per_round_ws = 1; },
         {}},
        {"endpoints replace the list, unfiltered",
         R"({"v":1,"sync":{"endpoints":[{"id":"a","ws":"wss://evil.example","weight":3,"group":"1"},{"wt":"x","group":0}]}})",
         [](SyncConfig& c) {
             c.pings_per_round_ws = 1;
             c.endpoints = {{"a", std::nullopt, "wss://evil.example", std::nullopt, 3},
                            {"", "x", std::nullopt, 0, 0}};
         },
         {"client-config envelope: 2 endpoint(s) parsed (namespace filter + final tier applied downstream)"}},
        {"profile values are set, absent and null ones kept",
         R"({"v":1,"sync":{"profile":{"prefer_webtransport":false,"calibration_round_gap_ms":300,"calibration_backoff_max_ms":null}}})",
         [](SyncConfig& c) {
             c.pings_per_round_ws = 1;
             c.prefer_webtransport = false;
             c.calibration_round_gap_ms = 300;
             c.calibration_backoff_max_ms = 300;  // raised to the round gap
         },
         {}},
        {"a 5 ms gap and a 2 ms backoff cap end as 10 and 10; 100 s monitoring as 60 s",
         R"({"v":1,"sync":{"profile":{"calibration_round_gap_ms":5,"calibration_backoff_max_ms":2,"monitoring_interval_ms":100000}}})",
         [](SyncConfig& c) {
             c.pings_per_round_ws = 1;
             c.calibration_round_gap_ms = 10;
             c.calibration_backoff_max_ms = 10;
             c.monitoring_interval_ms = 60000;
         },
         {}},
        {"a 20 s gap ends as 5 s; no monitoring pause as 1 s",
         R"({"v":1,"sync":{"profile":{"calibration_round_gap_ms":20000,"monitoring_interval_ms":0}}})",
         [](SyncConfig& c) {
             c.pings_per_round_ws = 1;
             c.calibration_round_gap_ms = 5000;
             c.calibration_backoff_max_ms = 5000;
             c.monitoring_interval_ms = 1000;
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyncConfig config;
        config.endpoints = previous;
        // No envelope member sets this URL, so the full comparison below also shows that applying
        // an envelope leaves it alone.
        config.wt_url = "https://pinned";
        config.pings_per_round_ws = 0;
        // Has to be copied before the envelope is applied, as it starts from the same untouched
        // values.
        SyncConfig expected = config;
        c.expect(expected);

        test_support::LogCapture logs;
        auto applied = apply_envelope_json(c.text, config);
        ASSERT_TRUE(applied) << applied.error().to_string();
        EXPECT_TRUE(*applied);
        EXPECT_EQ(config.endpoints, expected.endpoints);
        EXPECT_EQ(config, expected);
        EXPECT_EQ(texts_of(logs), c.logs);
        // Messages from an applied envelope are at debug level, whereas a refused version is
        // logged as a warning.
        for (const auto& line : logs.lines()) {
            EXPECT_EQ(line.level, spdlog::level::debug);
            EXPECT_EQ(line.target, "bvtime_sync::envelope");
        }
    }
}

TEST(ApplyEnvelope, EnvelopeEndpointsDecideTheEffectiveList) {
    const std::string eu = "wss://eu." + endpoints::production_hosts().apex + "/ws";
    SyncConfig config;
    // This host would pass the filter and give a "primary" endpoint by itself. It is missing from
    // the list below because endpoints from the envelope take precedence over the single URLs.
    config.ws_url = "wss://" + endpoints::production_hosts().further + "/ws";
    ASSERT_TRUE(
        apply_envelope_json(R"({"v":1,"sync":{"endpoints":[{"id":"eu","ws":")" + eu + R"("}]}})", config));
    const auto list = config.effective_endpoints();
    ASSERT_EQ(list.size(), 3u);
    // The envelope gave neither group nor weight: the group becomes 0 from the position in the
    // list, and the weight stays at the 0 that a missing member reads as.
    EXPECT_EQ(list[0], (Endpoint{"eu", std::nullopt, eu, 0, 0}));
    EXPECT_EQ(list[1].id, "fly");
}

}  // namespace
}  // namespace bvtime_sync
