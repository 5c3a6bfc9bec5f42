// The value form of the reader: a parsed or hand-built generic value reads as
// its text does, and no error carries a position.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bv_gateway_core/protocol/control_message.hpp"
#include "bv_gateway_core/protocol/media_mapping.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"

namespace bv_gateway_core {
namespace {

namespace json = common::json;

// Reads each text twice, directly and by way of a parsed generic value, and compares the two
// outcomes. The texts carry no expected result of their own: the test proves agreement, not that a
// given text succeeds or fails.
TEST(ControlMessageValue, ReadsAsTheTextReadsWithoutPositions) {
    // The first group covers object and positional forms, members out of order, explicit nulls and
    // unknown tags. In the two mappings, {"local":null} is a mode and {"local":{}} is not, yet the
    // message around either one still reads. The failures include repeated keys, a float for an
    // integer, positional forms of the wrong length and roots that are no message at all.
    const char* texts[] = {
        R"({"type":"output_timeline_stop","schema":1,"display_id":"d","output_id":"o","output_seq":7})",
        R"({"output_seq":7,"type":"output_timeline_stop","schema":1,"display_id":"d","output_id":"o","reason":null})",
        R"(["output_timeline_stop",1,"d","o",7,"r"])",
        R"({"type":"output_timeline_start","schema":1,"display_id":"d","output_seq":1,)"
        R"("output":{"output_id":"o","output_class":"general"},"anchor":{"timeline_id":"t",)"
        R"("timeline_kind":"item_relative","brenovalt_reference_time_ms":5,"timeline_position_ms":0,)"
        R"("timeline_rate":1,"state":{"playing":{}}},"segment":{"loop":{"count":null,"restart_at_timeline_ms":0,)"
        R"("period_ms":1000}}})",
        R"({"type":"source_config","timeline_policy":[5],"media_mapping":{"mapping_seq":1,"mode":{"local":null}}})",
        R"({"type":"source_config","media_mapping":{"mapping_seq":1,"mode":{"local":{}}}})",
        R"({"type":"source_disconnect","reason":"bye","retry_after_ms":10})",
        R"({"type":"other","anything":[1,{"x":null}]})",
        R"(["other"])",
        // Failures.
        R"({"type":"output_timeline_stop","schema":1,"display_id":"d","output_id":"o"})",
        R"({"type":"output_timeline_stop","schema":1,"display_id":"d","output_id":"o","output_seq":7.0})",
        R"({"type":"output_timeline_stop","schema":1,"schema":1})",
        R"({"type":"x","type":"x"})",
        R"({"type":"x","type":5})",
        R"({"type":5,"type":"x"})",
        R"({"schema":1})",
        R"([])",
        R"(["other",1])",
        R"(["output_timeline_stop",1,"d"])",
        R"({"type":"source_disconnect","retry_after_ms":null})",
        R"({"type":"source_config","timeline_policy":"fast"})",
        R"("output_timeline_stop")",
        "null",
        "12",
    };
    for (const char* text : texts) {
        // Parsing must succeed even for the texts with two "type" or "schema" members, and the
        // value must keep both, or the duplicate could not be reported from the value form.
        auto value = json::parse(text);
        ASSERT_TRUE(value) << text;
        auto from_text = ControlMessage::deserialize(text);
        auto from_value = ControlMessage::deserialize(*value);
        // An assertion rather than an expectation, because the lines below take the result or the
        // error of both reads.
        ASSERT_EQ(from_text.ok(), from_value.ok()) << text;
        if (from_text) {
            EXPECT_EQ(*from_text, *from_value) << text;
        } else {
            // Compares the bare messages, since an error from text may also carry a position.
            EXPECT_EQ(from_value.error().message(), from_text.error().message()) << text;
            EXPECT_FALSE(from_value.error().position().has_value()) << text;
        }
    }
}

// Builds the message from typed values without any text, then checks the fields it fills,
// including a negative reference time and the optional ones left out.
TEST(ControlMessageValue, ReadsAStartBuiltByHand) {
    using json::Value;
    // The order of the members matters further down, where output_seq is reached by its index.
    const Value start = Value::object({
        {"type", Value::string("output_timeline_start")},
        {"schema", Value::u64(1)},
        {"display_id", Value::string("demo")},
        {"output_seq", Value::u64(1)},
        {"output", Value::object({{"output_id", Value::string("demo")},
                                  {"kind", Value::string("mtc")},
                                  {"frame_rate", Value::string("25")},
                                  {"output_class", Value::string("general")}})},
        {"anchor", Value::object({{"timeline_id", Value::string("demo-tl")},
                                  {"timeline_kind", Value::string("item_relative")},
                                  {"brenovalt_reference_time_ms", Value::i64(-2)},
                                  {"timeline_position_ms", Value::i64(3600000)},
                                  {"timeline_rate", Value::f64(1.0)},
                                  {"state", Value::string("playing")}})},
        {"segment", Value::object({{"ends_at_timeline_ms", Value::i64(3660000)},
                                   {"exit_behavior", Value::string("stop")}})},
        {"preroll_ms", Value::u64(2000)},
    });
    auto read = ControlMessage::deserialize(start);
    ASSERT_TRUE(read) << read.error().to_string();
    const auto* body = std::get_if<OutputTimelineStart>(&read->body);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->output, (OutputDescriptor{"demo", OutputKind::Mtc, "25", OutputClass::General}));
    EXPECT_EQ(body->anchor.brenovalt_reference_time_ms, -2);
    EXPECT_EQ(body->anchor.timeline_position_ms, 3600000);
    // The end and the exit behaviour are set; the three remaining members stay empty because the
    // segment names nothing else.
    EXPECT_EQ(body->segment, (Segment{3660000, "stop", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(body->preroll_ms, 2000u);
    EXPECT_EQ(body->armed_requirements, std::nullopt);

    // A float where an integer is wanted is refused here too.
    Value bad = start;
    (*bad.if_object())[3].value = Value::f64(1.0);
    // Index 3 is output_seq, after type, schema and display_id. Its value 1.0 is whole but still a
    // float, so it must not be taken as 1.
    auto refused = ControlMessage::deserialize(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string().rfind("invalid type: ", 0), 0u);
    // The wanted ending has 14 characters; what stands between it and the prefix describes the
    // value found and is left unchecked.
    EXPECT_EQ(refused.error().to_string().substr(refused.error().to_string().size() - 14), ", expected u64");
}

// Pairs values that are nearly mappings with ones that are, to fix where the lenient read gives
// up.
TEST(LenientMediaMapping, NeverFailsAndTakesNoEmptyObjectAsTheModesUnit) {
    struct Case {
        const char* text;
        std::optional<MediaMapping> expected;
    };
    // The "cloud" cases differ in {} against null alone, and only null is taken. The positional
    // cases show that null skips an optional field, while a seventh element, one more than the
    // record has, drops the whole mapping even though it is null.
    const Case cases[] = {
        {"null", std::nullopt},
        {"[]", std::nullopt},
        {R"({"mapping_seq":1})", std::nullopt},
        {R"({"mapping_seq":1,"mode":{"cloud":{}}})", std::nullopt},
        {R"({"mapping_seq":1,"mode":{"cloud":null}})", MediaMapping{1, MappingMode::Cloud, {}, {}, {}, {}}},
        {R"([2,"suspended",null,null,null,{"show_id":"s","plan_version":9}])",
         MediaMapping{2, MappingMode::Suspended, {}, {}, {}, ShowRef{"s", 9}}},
        {R"([2,"suspended",null,null,null,null,null])", std::nullopt},
    };
    for (const Case& c : cases) {
        auto value = json::parse(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(lenient_media_mapping(*value), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace bv_gateway_core
