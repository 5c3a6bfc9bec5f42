/*
 * Checks how JSON text for source_disconnect, source_resync_request and source_config is read into
 * ControlMessage values, and which texts are refused with which error. The tests are tables that
 * pair a text with an expected message, built by small helpers, or with the start and end of an
 * expected error. Most source_config cases swap one fragment of a base text and change the
 * matching C++ value the same way, so text and value must stay in step. The split to preserve is
 * that an unreadable media mapping is dropped, while faults elsewhere refuse the whole message.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "bv_gateway_core/protocol/control_message.hpp"
#include "control_message_test_util.hpp"

namespace bv_gateway_core {
namespace {

using message_checks::error_of;
using message_checks::fails_with;
using message_checks::reads_as;
using message_checks::replaced;

// The delay is a plain integer here while the reason is optional, so a text without retry_after_ms
// is expected as 0 and cannot be told apart from an explicit 0.
ControlMessage disconnect(std::optional<std::string> reason, std::uint64_t retry_after_ms) {
    return {SourceDisconnect{std::move(reason), retry_after_ms}};
}

// A message may be an object, with keys in whatever order, or an array that starts with the type
// and then gives the fields by position. Trailing array elements may be left out, but a delay
// without a reason needs null in the reason's place, as in the last case.
TEST(SourceDisconnect, ReadsReasonAndRetryDelay) {
    struct Case {
        const char* text;
        ControlMessage expected;
    };
    // The delay 18446744073709551615 is the largest 64-bit unsigned value. It has to arrive
    // exactly: passing it through a double would round it up to 2^64, which no longer fits.
    const Case cases[] = {
        {R"({"type":"source_disconnect"})", disconnect(std::nullopt, 0)},
        {R"({"type":"source_disconnect","reason":null})", disconnect(std::nullopt, 0)},
        {R"({"retry_after_ms":2500,"type":"source_disconnect","reason":"maintenance"})",
         disconnect("maintenance", 2500)},
        {R"({"type":"source_disconnect","retry_after_ms":18446744073709551615,"other":null})",
         disconnect(std::nullopt, std::numeric_limits<std::uint64_t>::max())},
        {R"(["source_disconnect"])", disconnect(std::nullopt, 0)},
        {R"(["source_disconnect","bye"])", disconnect("bye", 0)},
        {R"(["source_disconnect",null,100])", disconnect(std::nullopt, 100)},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(reads_as(c.text, c.expected));
}

// Null is accepted for the reason but not for the delay, which may be absent yet must be an
// unsigned integer when present. The error kind depends on how the number is written: -1 is an
// integer out of range, so it is an invalid value, while 2500.0 is a float and so an invalid type,
// although it is whole.
TEST(SourceDisconnect, AnExplicitNullRetryDelayDoesNotRead) {
    struct Case {
        const char* text;
        const char* prefix;
        const char* suffix;
    };
    const Case cases[] = {
        {R"({"type":"source_disconnect","retry_after_ms":null})", "invalid type: ", ", expected u64"},
        {R"({"type":"source_disconnect","retry_after_ms":-1})", "invalid value: ", ", expected u64"},
        {R"({"type":"source_disconnect","retry_after_ms":2500.0})", "invalid type: ", ", expected u64"},
        {R"({"type":"source_disconnect","retry_after_ms":"2500"})", "invalid type: ", ", expected u64"},
        {R"(["source_disconnect",null,null])", "invalid type: ", ", expected u64"},
        {R"({"type":"source_disconnect","reason":7})", "invalid type: ", ", expected a string"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(fails_with(c.text, c.prefix, c.suffix));
    // A repeated key is refused even when both values are equal, so neither the first nor the last
    // one silently wins.
    EXPECT_EQ(error_of(R"({"type":"source_disconnect","retry_after_ms":1,"retry_after_ms":1})"),
              "duplicate field `retry_after_ms`");
    // The length in the error leaves out the type element: this array has four elements, and the
    // three after the type are counted against the two fields.
    EXPECT_EQ(error_of(R"(["source_disconnect",null,1,2])"),
              "invalid length 3, expected 2 elements in sequence");
}

// The reason is the sole field, so absent and null have to give the same message, and the array
// form takes at most one element after the type.
TEST(SourceResyncRequest, ReadsAnOptionalReason) {
    const ControlMessage none{SourceResyncRequest{}};
    EXPECT_TRUE(reads_as(R"({"type":"source_resync_request"})", none));
    EXPECT_TRUE(reads_as(R"({"type":"source_resync_request","reason":null})", none));
    // Unknown keys are skipped on both sides of the type key, nested arrays and objects included,
    // so the type cannot be assumed to come first.
    EXPECT_TRUE(
        reads_as(R"({"x":[{"y":{}}],"type":"source_resync_request","reason":null,"z":-0.5,"w":"v"})", none));
    EXPECT_TRUE(reads_as(R"({"type":"source_resync_request","reason":"drift"})",
                         ControlMessage{SourceResyncRequest{"drift"}}));
    EXPECT_TRUE(
        reads_as(R"(["source_resync_request","drift"])", ControlMessage{SourceResyncRequest{"drift"}}));
    // With one field the error says "1 element" in the singular, unlike the "2 elements" of the
    // disconnect message.
    EXPECT_EQ(error_of(R"(["source_resync_request","a","b"])"),
              "invalid length 2, expected 1 element in sequence");
    EXPECT_EQ(error_of(R"({"type":"source_resync_request","reason":"a","reason":"a"})"),
              "duplicate field `reason`");
}

// Base text for the source_config cases. The edits below look for exact fragments of it, so a
// change in spacing, key order or values here also means changing those fragments, as well as
// kPolicy and cloud_mapping().
constexpr std::string_view kConfig =
    R"({"type":"source_config","timeline_policy":{"heartbeat_interval_ms":1000,"correction_threshold_ms":2.5},)"
    R"("media_mapping":{"mapping_seq":7,"mode":"cloud","media_id":"m-1","timecode_offset_ms":3600000,)"
    R"("frame_rate":"25"}})";

// Mirrors the timeline_policy object in kConfig.
const TimelinePolicy kPolicy{1000, 2.5};

// Mirrors the media_mapping object in kConfig. show_ref stays unset because the base text has no
// such key; the cases that add one set it themselves.
MediaMapping cloud_mapping() {
    MediaMapping mapping;
    mapping.mapping_seq = 7;
    mapping.mode = MappingMode::Cloud;
    mapping.media_id = "m-1";
    mapping.timecode_offset_ms = 3600000;
    mapping.frame_rate = "25";
    return mapping;
}

// An empty optional stands for a part that was absent, null or, for the mapping alone, unreadable.
ControlMessage config(std::optional<TimelinePolicy> policy, std::optional<MediaMapping> mapping) {
    return {SourceConfig{std::move(policy), std::move(mapping)}};
}

// Applies one change to a fresh copy of the base mapping and keeps the base policy, so a case
// states just its difference from kConfig. The parameter is a plain function pointer, which
// lambdas without captures convert to; a capturing lambda would not compile here.
ControlMessage config_with(void (*change)(MediaMapping&)) {
    MediaMapping mapping = cloud_mapping();
    change(mapping);
    return config(kPolicy, mapping);
}

// Covers the accepted spellings of both parts, first the unedited base text and then the
// variations.
TEST(SourceConfig, ReadsPolicyAndMapping) {
    EXPECT_TRUE(reads_as(kConfig, config(kPolicy, cloud_mapping())));

    struct Case {
        // Owned strings rather than pointers, since many texts are put together at run time and
        // must outlive the initializer.
        std::string text;
        ControlMessage expected;
    };
    // An empty policy, written {} or [], is a policy with both fields unset, which differs from no
    // policy at all. The threshold takes integers and exponents as well as decimals: 12 reads as
    // 12.0 and -1.5e2 as -150.0, with no check on the sign. A mode may be a bare string or an
    // object with that name as its one key and null as its value, so {"local":null} equals
    // "local".
    const Case cases[] = {
        {R"({"type":"source_config"})", config(std::nullopt, std::nullopt)},
        {R"({"type":"source_config","timeline_policy":null,"media_mapping":null})",
         config(std::nullopt, std::nullopt)},
        {R"(["source_config"])", config(std::nullopt, std::nullopt)},
        {R"({"type":"source_config","timeline_policy":{}})", config(TimelinePolicy{}, std::nullopt)},
        {R"({"type":"source_config","timeline_policy":[]})", config(TimelinePolicy{}, std::nullopt)},
        {R"({"type":"source_config","timeline_policy":{"heartbeat_interval_ms":0,"x":"y"}})",
         config(TimelinePolicy{0, std::nullopt}, std::nullopt)},
        {R"({"type":"source_config","timeline_policy":{"correction_threshold_ms":12}})",
         config(TimelinePolicy{std::nullopt, 12.0}, std::nullopt)},
        {R"({"type":"source_config","timeline_policy":[null,-1.5e2]})",
         config(TimelinePolicy{std::nullopt, -150.0}, std::nullopt)},
        {R"(["source_config",[1000,2.5],[7,"cloud","m-1",3600000,"25"]])", config(kPolicy, cloud_mapping())},
        {replaced(kConfig, R"("mode":"cloud")", R"("mode":{"local":null})"),
         config_with([](MediaMapping& m) { m.mode = MappingMode::Local; })},
        {replaced(kConfig, R"("mode":"cloud")", R"("mode":"suspended")"),
         config_with([](MediaMapping& m) { m.mode = MappingMode::Suspended; })},
        // Values the uplink refuses or ignores still read here.
        {replaced(kConfig, R"("frame_rate":"25")", R"("frame_rate":"23.976")"),
         config_with([](MediaMapping& m) { m.frame_rate = "23.976"; })},
        {replaced(kConfig, R"("media_id":"m-1")", R"("media_id":"")"),
         config_with([](MediaMapping& m) { m.media_id = ""; })},
        {replaced(kConfig, R"("timecode_offset_ms":3600000)", R"("timecode_offset_ms":-5)"),
         config_with([](MediaMapping& m) { m.timecode_offset_ms = -5; })},
        {replaced(kConfig, R"("media_id":"m-1",)", R"("media_id":null,"unknown":[1,{}],)"),
         config_with([](MediaMapping& m) { m.media_id.reset(); })},
        {replaced(kConfig, R"("frame_rate":"25")", R"("frame_rate":"25","show_ref":{"show_id":"s"})"),
         config_with([](MediaMapping& m) {
             // plan_version may be left out of the object form and then stays unset.
             m.show_ref = ShowRef{"s", std::nullopt};
         })},
        {replaced(kConfig, R"("frame_rate":"25")", R"("frame_rate":"25","show_ref":["s",4])"),
         config_with([](MediaMapping& m) {
             // The array form gives show_id first and plan_version second.
             m.show_ref = ShowRef{"s", 4};
         })},
        {replaced(kConfig, R"("frame_rate":"25")",
                  R"("frame_rate":"25","show_ref":{"plan_version":4,"show_id":"s"})"),
         config_with([](MediaMapping& m) {
             // Same value as the array form above, with the object keys in reverse order to show
             // that their order does not matter.
             m.show_ref = ShowRef{"s", 4};
         })},
        {replaced(kConfig, R"("frame_rate":"25")", R"("frame_rate":"25","show_ref":null)"),
         config_with([](MediaMapping& m) { m.show_ref.reset(); })},
        {R"({"type":"source_config","media_mapping":[7,"suspended"]})",
         config(std::nullopt, MediaMapping{7, MappingMode::Suspended, {}, {}, {}, {}})},
        {R"({"type":"source_config","media_mapping":[18446744073709551615,"local","m",0,"30",["s",null]]})",
         config(std::nullopt, MediaMapping{std::numeric_limits<std::uint64_t>::max(), MappingMode::Local, "m",
                                           0, "30", ShowRef{"s", std::nullopt}})},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(reads_as(c.text, c.expected));
}

// An unreadable mapping ends up like an absent one: the message still reads and its policy is
// kept. The expected result is therefore the same for the whole list, kPolicy with no mapping.
TEST(SourceConfig, AMappingThatDoesNotReadIsDroppedAndTheRestStillApplies) {
    const ControlMessage dropped = config(kPolicy, std::nullopt);
    // The same object as in kConfig, held alone so that edits cannot touch the policy around it.
    const std::string mapping_value =
        R"({"mapping_seq":7,"mode":"cloud","media_id":"m-1","timecode_offset_ms":3600000,)"
        R"("frame_rate":"25"})";
    // Puts a raw JSON value in the mapping's place. The value must be well-formed JSON, because
    // the drop covers values of the wrong shape inside a message that otherwise parses.
    auto with_mapping = [](std::string_view value) {
        return R"({"type":"source_config","timeline_policy":{"heartbeat_interval_ms":1000,)"
               R"("correction_threshold_ms":2.5},"media_mapping":)" +
               std::string(value) + "}";
    };
    // Mode names are case-sensitive, and the object form needs exactly one key with a null value.
    // Integers must be written as integers, so 7.0 and 7e0 are dropped although they equal 7. Two
    // entries lie one past their range: 18446744073709551616 is 2^64 for the unsigned sequence,
    // and 9223372036854775808 is 2^63 for the signed offset. The seven-element array has one
    // element more than the mapping has fields. A fault inside show_ref, or a key repeated within
    // the mapping, drops the mapping as a whole.
    const std::string unreadable[] = {
        "5",
        "-1",
        "1.5",
        R"("cloud")",
        "true",
        "false",
        "[]",
        "[7]",
        R"([7,"cloud","m",0,"25",null,null])",
        R"({})",
        replaced(mapping_value, R"("mode":"cloud")", R"("mode":"CLOUD")"),
        replaced(mapping_value, R"("mode":"cloud")", R"("mode":"Cloud")"),
        replaced(mapping_value, R"("mode":"cloud")", R"("mode":{"cloud":{}})"),
        replaced(mapping_value, R"("mode":"cloud")", R"("mode":{"cloud":1})"),
        replaced(mapping_value, R"("mode":"cloud")", R"("mode":{})"),
        replaced(mapping_value, R"("mode":"cloud")", R"("mode":{"cloud":null,"local":null})"),
        replaced(mapping_value, R"("mode":"cloud",)", ""),
        replaced(mapping_value, R"("mode":"cloud")", R"("mode":null)"),
        replaced(mapping_value, R"("mapping_seq":7,)", ""),
        replaced(mapping_value, R"("mapping_seq":7)", R"("mapping_seq":-7)"),
        replaced(mapping_value, R"("mapping_seq":7)", R"("mapping_seq":7.0)"),
        replaced(mapping_value, R"("mapping_seq":7)", R"("mapping_seq":7e0)"),
        replaced(mapping_value, R"("mapping_seq":7)", R"("mapping_seq":18446744073709551616)"),
        replaced(mapping_value, R"("mapping_seq":7)", R"("mapping_seq":"7")"),
        replaced(mapping_value, R"("timecode_offset_ms":3600000)", R"("timecode_offset_ms":3600000.0)"),
        replaced(mapping_value, R"("timecode_offset_ms":3600000)", R"("timecode_offset_ms":3.6e6)"),
        replaced(mapping_value, R"("timecode_offset_ms":3600000)",
                 R"("timecode_offset_ms":9223372036854775808)"),
        replaced(mapping_value, R"("media_id":"m-1")", R"("media_id":1)"),
        replaced(mapping_value, R"("frame_rate":"25")", R"("frame_rate":25)"),
        replaced(mapping_value, R"("frame_rate":"25")", R"("frame_rate":"25","show_ref":"s")"),
        replaced(mapping_value, R"("frame_rate":"25")", R"("frame_rate":"25","show_ref":{"plan_version":4})"),
        replaced(mapping_value, R"("frame_rate":"25")", R"("frame_rate":"25","show_ref":{"show_id":5})"),
        replaced(mapping_value, R"("frame_rate":"25")",
                 R"("frame_rate":"25","show_ref":{"show_id":"s","plan_version":-4})"),
        replaced(mapping_value, R"("frame_rate":"25")",
                 R"("frame_rate":"25","show_ref":{"show_id":"s","show_id":"s"})"),
        replaced(mapping_value, R"("frame_rate":"25")", R"("frame_rate":"25","show_ref":[])"),
        replaced(mapping_value, R"("frame_rate":"25")", R"("frame_rate":"25","frame_rate":"25")"),
        replaced(mapping_value, R"("mapping_seq":7)", R"("mapping_seq":7,"mapping_seq":8)"),
    };
    // Control case: the unedited mapping passes through the same wrapper and is kept, so the drops
    // below come from the edits and not from the surrounding text.
    EXPECT_TRUE(reads_as(with_mapping(mapping_value), config(kPolicy, cloud_mapping())));
    // The value is printed on failure because the expected message is the same for the whole list
    // and would not tell which entry broke.
    for (const std::string& value : unreadable)
        EXPECT_TRUE(reads_as(with_mapping(value), dropped)) << value;
}

// The tolerance for mappings stops at the mapping's own value. A repeated top-level key, a bad
// policy or too many array elements refuses the message, even where the mapping itself could be
// read.
TEST(SourceConfig, OtherFaultsFailTheWholeMessage) {
    struct Case {
        std::string text;
        const char* prefix;
        const char* suffix;
    };
    // A null first occurrence still counts for the duplicate check. The edit on "}}" matches the
    // end of kConfig, since the policy there closes with "},", and so adds a second mapping before
    // the outer brace. In the last case the count is again taken without the type: null, the
    // mapping and 1 make three.
    const Case cases[] = {
        {replaced(kConfig, R"("media_mapping":)", R"("media_mapping":null,"media_mapping":)"),
         "duplicate field `media_mapping`", ""},
        {replaced(kConfig, "}}", R"(},"media_mapping":{"mapping_seq":8,"mode":"local"}})"),
         "duplicate field `media_mapping`", ""},
        {replaced(kConfig, R"("media_mapping":)", R"("timeline_policy":null,"media_mapping":)"),
         "duplicate field `timeline_policy`", ""},
        {replaced(kConfig, R"({"heartbeat_interval_ms":1000,"correction_threshold_ms":2.5})", "5"),
         "invalid type: ", ", expected struct TimelinePolicy"},
        {replaced(kConfig, R"({"heartbeat_interval_ms":1000,"correction_threshold_ms":2.5})", R"("fast")"),
         "invalid type: ", ", expected struct TimelinePolicy"},
        {replaced(kConfig, R"("heartbeat_interval_ms":1000)", R"("heartbeat_interval_ms":-1)"),
         "invalid value: ", ", expected u64"},
        {replaced(kConfig, R"("heartbeat_interval_ms":1000)", R"("heartbeat_interval_ms":1000.0)"),
         "invalid type: ", ", expected u64"},
        {replaced(kConfig, R"("correction_threshold_ms":2.5)", R"("correction_threshold_ms":"2.5")"),
         "invalid type: ", ", expected f64"},
        {replaced(kConfig, R"("correction_threshold_ms":2.5)",
                  R"("correction_threshold_ms":2.5,"correction_threshold_ms":2.5)"),
         "duplicate field `correction_threshold_ms`", ""},
        {R"({"type":"source_config","timeline_policy":[1,2,3]})",
         "invalid length 3, expected 2 elements in sequence", ""},
        {R"(["source_config",null,[7,"cloud"],1])", "invalid length 3, expected 2 elements in sequence", ""},
    };
    // Where the expected error has no variable part, the full text stands in the prefix and the
    // suffix is empty.
    for (const Case& c : cases)
        EXPECT_TRUE(fails_with(c.text, c.prefix, c.suffix));
}

}  // namespace
}  // namespace bv_gateway_core
