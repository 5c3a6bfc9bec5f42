/*
 * Checks how a control message is read from JSON text, in both its object form and its positional
 * array form. The samples kStop and kStart are paired with the builders stop_message and
 * start_message, which give the value each sample must read as. The tests either hand-write a text
 * or edit a sample with replaced, then compare the value read or the error reported. Envelope
 * faults, meaning JSON syntax and the tag, end in a line and column, while faults in a stop or
 * start body are expected without one. The tests share only the constant samples, so they can run
 * in any order.
 */
#include <cstdint>
#include <limits>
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

// Holds exactly one opening and one closing brace, so replacing "{" adds members in front and
// replacing "}" adds them at the end. It is 90 characters long, and the trailing-text case counts
// on that: an "x" put after it is reported at column 91.
constexpr std::string_view kStop =
    R"({"type":"output_timeline_stop","schema":1,"display_id":"d","output_id":"o","output_seq":7})";

// Sets the optional fields except next_start_timeline_ms, so that one edit can remove or null a
// single field. The edits in the tables below look for pieces of this text by exact spelling, so
// changing its spacing, member order or values means changing those tables too. The rate bound 50
// is written without a fraction on purpose of coverage: it must still read as the double 50.0.
constexpr std::string_view kStart =
    R"({"type":"output_timeline_start","schema":2,"display_id":"disp","output_seq":42,)"
    R"("output":{"output_id":"out-1","kind":"mtc","frame_rate":"25",)"
    R"("output_class":"drone_show"},)"
    R"("anchor":{"timeline_id":"tl","timeline_kind":"show_relative",)"
    R"("brenovalt_reference_time_ms":1700000000000,"timeline_position_ms":-5000,)"
    R"("timeline_rate":1.5,"state":"playing","reason":"go"},)"
    R"("segment":{"ends_at_timeline_ms":60000,"exit_behavior":"stop","fade_ms":0,)"
    R"("next_start_timeline_ms":null,)"
    R"("loop":{"count":3,"restart_at_timeline_ms":1000,"period_ms":59000}},)"
    R"("preroll_ms":2000,)"
    R"("armed_requirements":{"max_offset_uncertainty_ms":5.5,)"
    R"("max_freq_uncertainty_ppm":50,"max_last_sync_age_ms":10000}})";

// With no argument the expected reason is none, which is the value for a reason left out as well
// as for an explicit null.
ControlMessage stop_message(std::optional<std::string> reason = std::nullopt) {
    return {OutputTimelineStop{1, "d", "o", 7, std::move(reason)}};
}

// Must stay equal to kStart value for value, because start_message compares against it. The braced
// lists fill members by declaration order, the same order the positional arrays use, so reordering
// a struct's members breaks both.
OutputTimelineStart full_start() {
    OutputTimelineStart start;
    start.schema = 2;
    start.display_id = "disp";
    start.output_seq = 42;
    start.output = {"out-1", OutputKind::Mtc, "25", OutputClass::DroneShow};
    start.anchor = {"tl", TimelineKind::ShowRelative, 1700000000000, -5000, 1.5, AnchorState::Playing, "go"};
    start.segment = Segment{60000, "stop", 0, std::nullopt, SegmentLoop{3, 1000, 59000}};
    start.preroll_ms = 2000;
    start.armed_requirements = ArmedRequirements{5.5, 50.0, 10000};
    return start;
}

// Builds a new full_start on each call, so one case's change cannot reach the next. The parameter
// is a plain function pointer: lambdas passed here must capture nothing, and null means the text
// is expected to read as the unedited sample.
ControlMessage start_message(void (*change)(OutputTimelineStart&) = nullptr) {
    OutputTimelineStart start = full_start();
    if (change) change(start);
    return {start};
}

TEST(ControlMessageEnvelope, ReadsAStopWhereverItsTagStands) {
    // The tag stands first, last and in the middle. When it comes last, the body members have gone
    // by before the message kind is known, so a reader has to keep them until then. "schema2",
    // "Reason" and the empty name show that names match exactly, including case: a near miss is
    // ignored, not taken for the real field. In the array form the tag is the first element, and
    // the trailing reason may be left out or null.
    const std::string cases[] = {
        std::string(kStop),
        R"({"schema":1,"display_id":"d","output_id":"o","output_seq":7,"type":"output_timeline_stop"})",
        R"({"output_seq":7,"output_id":"o","type":"output_timeline_stop","display_id":"d","schema":1})",
        replaced(kStop, "}", R"(,"reason":null})"),
        " \t\r\n" + std::string(kStop) + "\n",
        R"(  { "type" : "output_timeline_stop" , "schema" : 1 , "display_id" : "d" ,)"
        "\n"
        R"( "output_id" : "o" , "output_seq" : 7 }  )",
        // Unlisted members are ignored whatever they hold.
        replaced(kStop, "{", R"({"extra":{"a":[1,{"b":null},"x"],"c":true},)"),
        replaced(kStop, "}", R"(,"schema2":"x","Reason":5,"":[]})"),
        R"(["output_timeline_stop",1,"d","o",7])",
        R"(["output_timeline_stop",1,"d","o",7,null])",
    };
    // The text is streamed into the failure message here and in the other loops, since the line
    // number alone would not tell which case failed.
    for (const std::string& text : cases)
        EXPECT_TRUE(reads_as(text, stop_message())) << text;
    // The counterparts of the null cases above: a reason that is present arrives in both forms, as
    // a named member and as the last array element.
    EXPECT_TRUE(
        reads_as(replaced(kStop, "}", R"(,"reason":"show_complete"})"), stop_message("show_complete")));
    EXPECT_TRUE(reads_as(R"(["output_timeline_stop",1,"d","o",7,"x"])", stop_message("x")));
}

TEST(ControlMessageEnvelope, AnyOtherTagIsUnknownAndItsMembersAreNotRead) {
    // Unknown holds no fields, so a match also shows that nothing from the text was kept.
    const ControlMessage unknown{ControlMessage::Unknown{}};
    // Several of these bodies would be refused under a known tag: a text schema, a null
    // display_id, a fractional output_seq or a repeated one. They pass because the tag is compared
    // exactly, so a capital letter or a trailing space already makes it another tag, and the
    // members are then skipped. An array under an unknown tag passes only with nothing after the
    // tag; PositionalFormLengths covers the refusals.
    const char* cases[] = {
        R"({"type":""})",
        R"({"type":"Output_Timeline_Stop","schema":1,"display_id":"d","output_id":"o","output_seq":7})",
        R"({"type":"OUTPUT_TIMELINE_START"})",
        R"({"type":"source_timeline_start","schema":"text","display_id":null,"output_seq":-1.5})",
        R"({"schema":{"deep":[[[{}]]]},"type":"hello","type_":"output_timeline_stop"})",
        R"({"type":"output_timeline_stop ","schema":1})",
        R"({"type":"x","output_seq":1,"output_seq":2})",
        R"(["unknown"])",
        R"([""])",
        R"(["Source_Config"])",
    };
    for (const char* text : cases)
        EXPECT_TRUE(reads_as(text, unknown)) << text;
}

TEST(ControlMessageEnvelope, EnvelopeFailuresCarryTheirPosition) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"}", "expected value at line 1 column 1"},
        {R"({"schema":1})", "missing field `type` at line 1 column 12"},
        {"[]", "missing field `type` at line 1 column 2"},
        {"{}", "missing field `type` at line 1 column 2"},
        {R"({"type":"x","type":"x"})", "duplicate field `type` at line 1 column 18"},
        {R"({"type":"output_timeline_stop","type":"output_timeline_stop"})",
         "duplicate field `type` at line 1 column 37"},
        {std::string(kStop) + "x", "trailing characters at line 1 column 91"},
        {std::string(kStop) + "\n {}", "trailing characters at line 2 column 2"},
        {R"({"type":"x"} ["a"])", "trailing characters at line 1 column 14"},
        {R"({"type":"x",})", "trailing comma at line 1 column 13"},
        {R"({"type" "x"})", "expected `:` at line 1 column 9"},
        {R"({"type":"x")", "EOF while parsing an object at line 1 column 11"},
        {R"({"type":"x" "a":1})", "expected `,` or `}` at line 1 column 13"},
        {R"({"type":"x","a":[1 2]})", "expected `,` or `]` at line 1 column 20"},
        {R"({"type":"x","a":"\q"})", "invalid escape at line 1 column 19"},
        {R"({"type":"x","a":01})", "invalid number at line 1 column 18"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(ControlMessageEnvelope, TheTagMustBeAStringAndTheMessageAnObjectOrArray) {
    // Only the end of the message is listed. The prefix is the same for all cases, and the
    // description of the value found, which stands between the two, is left out of the table.
    struct Case {
        const char* text;
        const char* suffix;
    };
    // A scalar is reported at its last character: in {"type":null} the null ends at column 12. A
    // container is reported one column before its bracket: the bracket stands at column 9 and the
    // error says 8. A bare string is refused even when it spells a known tag, because a message
    // needs an object or array around it.
    const Case cases[] = {
        {R"({"type":5})", ", expected variant identifier at line 1 column 9"},
        {R"({"type":null})", ", expected variant identifier at line 1 column 12"},
        // A container is described without being entered.
        {R"({"type":["output_timeline_stop"]})", ", expected variant identifier at line 1 column 8"},
        {R"({"type":{"output_timeline_stop":null}})", ", expected variant identifier at line 1 column 8"},
        {"[5]", ", expected variant identifier at line 1 column 2"},
        {"[null,1]", ", expected variant identifier at line 1 column 5"},
        {R"("output_timeline_stop")", ", expected internally tagged enum ControlMessage at line 1 column 22"},
        {"7", ", expected internally tagged enum ControlMessage at line 1 column 1"},
        {" -1.5", ", expected internally tagged enum ControlMessage at line 1 column 5"},
        {"true", ", expected internally tagged enum ControlMessage at line 1 column 4"},
        {"false", ", expected internally tagged enum ControlMessage at line 1 column 5"},
        {"null", ", expected internally tagged enum ControlMessage at line 1 column 4"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(fails_with(c.text, "invalid type: ", c.suffix));
    // The tag is checked where it stands, before a later syntax fault.
    EXPECT_TRUE(
        fails_with(R"({"type":1,)", "invalid type: ", ", expected variant identifier at line 1 column 9"));
}

TEST(ControlMessageEnvelope, ABodyErrorWinsOverTrailingText) {
    // A well-formed object that lacks one required field, so the text has a body fault before
    // anything is appended.
    const std::string missing =
        R"({"type":"output_timeline_stop","schema":1,"display_id":"d","output_id":"o"})";
    // The same "x" after a complete stop gives "trailing characters". Here the missing field is
    // reported instead, so the body is read before the rest of the text is looked at. Moving the
    // trailing check forward would change which error the sender sees.
    EXPECT_EQ(error_of(missing + "x"), "missing field `output_seq`");
    EXPECT_EQ(error_of(missing + " {"), "missing field `output_seq`");
    // Whitespace after the message is not trailing text.
    EXPECT_TRUE(reads_as(std::string(kStop) + "\n", stop_message()));
}

// The text form reads a body from values it holds only while it reads: an
// error it returns must not point into them.
TEST(ControlMessageEnvelope, BodyErrorsOfTheTextFormPointAtNoValue) {
    // One text for each way a body can fail: a value of the wrong type, a repeated key inside a
    // nested record, and a nested array that is too short.
    const char* texts[] = {
        R"({"type":"output_timeline_stop","schema":"1","display_id":"d","output_id":"o","output_seq":7})",
        R"({"type":"source_config","timeline_policy":{"heartbeat_interval_ms":1,"heartbeat_interval_ms":1}})",
        R"(["output_timeline_start",1,"d",7,["o"],["t","item_relative",0,0,1.0,"playing"]])",
    };
    for (const char* text : texts) {
        // Calls deserialize directly because the error object itself is inspected, not just its
        // text. The ASSERT in the loop has to come first, as there is an error to look at only
        // when the read failed.
        auto read = ControlMessage::deserialize(std::string_view(text));
        ASSERT_FALSE(read) << text;
        // The null node is the lifetime rule in practice: the error outlives the call, and the
        // parsed values do not. A pointer kept here would dangle once deserialize returns.
        EXPECT_EQ(read.error().node(), nullptr) << text;
        EXPECT_FALSE(read.error().position().has_value()) << text;
    }
}

TEST(ControlMessageEnvelope, PositionalFormLengths) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Lengths leave out the tag: ["output_timeline_stop",1,"d","o"] has four entries and is
    // reported as length 3. Too few elements name the struct and its full field count, optional
    // fields included, so a stop says 5 although 4 values are enough. Too many elements give only
    // the number. Nested records are read in order: the five-element output is reported before the
    // empty anchor behind it is reached.
    const Case cases[] = {
        {R"(["unknown",1,2])", "invalid length 2, expected 0 elements in sequence"},
        {R"(["unknown",null])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["output_timeline_stop",1,"d","o"])",
         "invalid length 3, expected struct OutputTimelineStop with 5 elements"},
        {R"(["output_timeline_stop"])",
         "invalid length 0, expected struct OutputTimelineStop with 5 elements"},
        {R"(["output_timeline_stop",1,"d","o",7,null,0])",
         "invalid length 6, expected 5 elements in sequence"},
        {R"(["output_timeline_start",1,"d",7,["o"],["t","item_relative",0,0,1.0,"playing"]])",
         "invalid length 3, expected struct OutputDescriptor with 4 elements"},
        {R"(["output_timeline_start",1,"d",7,["o",null,null,"general"],["t","item_relative",0,0,1.0]])",
         "invalid length 5, expected struct Anchor with 7 elements"},
        {R"(["output_timeline_start",1,"d",7,["o",null,null,"general"]])",
         "invalid length 4, expected struct OutputTimelineStart with 8 elements"},
        {R"(["output_timeline_start",1,"d",7,["o",null,null,"general",1],[]])",
         "invalid length 5, expected 4 elements in sequence"},
        {R"(["output_timeline_start",1,"d",7,["o",null,null,"general"],["t","item_relative",0,0,1.0,"idle"],)"
         R"([null,null,null,null,[null,0]]])",
         "invalid length 2, expected struct SegmentLoop with 3 elements"},
        {R"(["output_timeline_start",1,"d",7,["o",null,null,"general"],["t","item_relative",0,0,1.0,"idle"],)"
         R"([1,null,null,null,null,null]])",
         "invalid length 6, expected 5 elements in sequence"},
        {R"(["output_timeline_start",1,"d",7,["o",null,null,"general"],["t","item_relative",0,0,1.0,"idle"],)"
         R"(null,null,[1.0,2.0]])",
         "invalid length 2, expected struct ArmedRequirements with 3 elements"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(ControlMessageEnvelope, PositionalStartReadsLikeTheObjectForm) {
    // The same values as kStart in declaration order. Only the outermost array starts with a tag;
    // the nested arrays begin straight with their first field.
    const char* positional = R"(["output_timeline_start",2,"disp",42,["out-1","mtc","25","drone_show"],)"
                             R"(["tl","show_relative",1700000000000,-5000,1.5,"playing","go"],)"
                             R"([60000,"stop",0,null,[3,1000,59000]],2000,[5.5,50,10000]])";
    EXPECT_TRUE(reads_as(positional, start_message()));
    // Elements that run out leave the optional fields none; a nested record
    // may take either form whatever form its parent has.
    EXPECT_TRUE(reads_as(R"(["output_timeline_start",2,"disp",42,{"output_class":"general","output_id":"o"},)"
                         R"(["tl","item_relative",0,0,1,"idle"]])",
                         start_message([](OutputTimelineStart& s) {
                             // The text names output_class before output_id, but this list follows
                             // the struct, so the order of keys in an object has no effect on the
                             // result.
                             s.output = {"o", std::nullopt, std::nullopt, OutputClass::General};
                             s.anchor = {"tl", TimelineKind::ItemRelative, 0, 0, 1.0, AnchorState::Idle, {}};
                             // full_start fills these three fields, so they have to be cleared by
                             // hand to describe an array that stops after the anchor.
                             s.segment.reset();
                             s.preroll_ms.reset();
                             s.armed_requirements.reset();
                         })));
    // The segment becomes an array whose loop is an object with its keys in reverse order. What is
    // left of the old segment, from next_start_timeline_ms on, ends up under the unlisted key "x",
    // which keeps the braces balanced and is ignored.
    EXPECT_TRUE(
        reads_as(replaced(kStart, R"({"ends_at_timeline_ms":60000,"exit_behavior":"stop","fade_ms":0,)",
                          R"([60000,"stop",0,null,{"period_ms":59000,"restart_at_timeline_ms":1000,)"
                          R"("count":3}],"x":{)"),
                 start_message()));
    // An empty array is a segment with all its fields none, not an absent segment, because none of
    // its fields is required. The expected value is therefore Segment{} and not a reset optional.
    EXPECT_TRUE(reads_as(replaced(kStart, R"("segment":{"ends_at_timeline_ms")", R"("segment":[],"s":{"e")"),
                         start_message([](OutputTimelineStart& s) { s.segment = Segment{}; })));
}

TEST(OutputTimelineStart, ReadsEveryField) {
    // The unedited sample comes first: if it fails, the failures of the edited cases below say
    // nothing about their edits.
    EXPECT_TRUE(reads_as(kStart, start_message()));

    // Each case makes one edit twice, in the text (from, to) and in the expected value (change). A
    // null change marks an edit that the reader must ignore.
    struct Case {
        const char* from;
        const char* to;
        void (*change)(OutputTimelineStart&);
    };
    // Optional fields may be left out or null, with the same result, but a count of 0 stays 0 and
    // an empty segment stays present. An enum may be a string or a map with one key whose value is
    // null or {}. The number limits are tried from inside: 18446744073709551615 is the largest
    // u64, and one more is still fine for timeline_rate, a double that holds 2 to the 64th
    // exactly. Edits that drop an object rename the old one to an unlisted key so the text stays
    // valid.
    const Case cases[] = {
        {R"("timeline_rate":1.5)", R"("timeline_rate":1)",
         [](OutputTimelineStart& s) { s.anchor.timeline_rate = 1.0; }},
        {R"("timeline_rate":1.5)", R"("timeline_rate":-2e-3)",
         [](OutputTimelineStart& s) { s.anchor.timeline_rate = -0.002; }},
        {R"("timeline_rate":1.5)", R"("timeline_rate":18446744073709551616)",
         [](OutputTimelineStart& s) { s.anchor.timeline_rate = 18446744073709551616.0; }},
        {R"("kind":"mtc","frame_rate":"25",)", "",
         [](OutputTimelineStart& s) {
             // Both members are gone from the text, and each must come back as none rather than as
             // a missing-field error.
             s.output.kind.reset();
             s.output.frame_rate.reset();
         }},
        {R"("kind":"mtc","frame_rate":"25",)", R"("kind":null,"frame_rate":null,)",
         [](OutputTimelineStart& s) {
             // Explicit nulls give the same result as the case above, where the keys are absent.
             s.output.kind.reset();
             s.output.frame_rate.reset();
         }},
        {R"("frame_rate":"25")", R"("frame_rate":"23.976")",
         [](OutputTimelineStart& s) { s.output.frame_rate = "23.976"; }},
        {R"("kind":"mtc")", R"("kind":"artnet")",
         [](OutputTimelineStart& s) { s.output.kind = OutputKind::Artnet; }},
        {R"("kind":"mtc")", R"("kind":{"ltc":null})",
         [](OutputTimelineStart& s) { s.output.kind = OutputKind::Ltc; }},
        {R"("output_class":"drone_show")", R"("output_class":"general")",
         [](OutputTimelineStart& s) { s.output.output_class = OutputClass::General; }},
        {R"("timeline_kind":"show_relative")", R"("timeline_kind":"item_relative")",
         [](OutputTimelineStart& s) { s.anchor.timeline_kind = TimelineKind::ItemRelative; }},
        {R"("state":"playing")", R"("state":{"paused":null})",
         [](OutputTimelineStart& s) { s.anchor.state = AnchorState::Paused; }},
        {R"("state":"playing")", R"("state":{"paused":{}})",
         [](OutputTimelineStart& s) { s.anchor.state = AnchorState::Paused; }},
        {R"("state":"playing")", R"("state":"idle")",
         [](OutputTimelineStart& s) { s.anchor.state = AnchorState::Idle; }},
        {R"(,"reason":"go")", "", [](OutputTimelineStart& s) { s.anchor.reason.reset(); }},
        {R"("segment":{)", R"("segment":null,"old_segment":{)",
         [](OutputTimelineStart& s) { s.segment.reset(); }},
        {R"("segment":{)", R"("segment":{},"old_segment":{)",
         [](OutputTimelineStart& s) { s.segment = Segment{}; }},
        {R"("count":3)", R"("count":null)", [](OutputTimelineStart& s) { s.segment->loop->count.reset(); }},
        {R"("count":3)", R"("count":0)", [](OutputTimelineStart& s) { s.segment->loop->count = 0; }},
        {R"("loop":{)", R"("loop":null,"l":{)", [](OutputTimelineStart& s) { s.segment->loop.reset(); }},
        {R"("preroll_ms":2000)", R"("preroll_ms":null)",
         [](OutputTimelineStart& s) { s.preroll_ms.reset(); }},
        {R"("preroll_ms":2000)", R"("preroll_ms":18446744073709551615)",
         [](OutputTimelineStart& s) { s.preroll_ms = std::numeric_limits<std::uint64_t>::max(); }},
        {R"("armed_requirements":{)", R"("armed_requirements":null,"a":{)",
         [](OutputTimelineStart& s) { s.armed_requirements.reset(); }},
        {R"("schema":2)", R"("schema":4294967295)", [](OutputTimelineStart& s) { s.schema = 4294967295u; }},
        {R"("output_seq":42)", R"("output_seq":18446744073709551615)",
         [](OutputTimelineStart& s) { s.output_seq = std::numeric_limits<std::uint64_t>::max(); }},
        {R"("brenovalt_reference_time_ms":1700000000000)",
         R"("brenovalt_reference_time_ms":-9223372036854775808)",
         [](OutputTimelineStart& s) {
             // The lowest i64. Its magnitude does not fit a positive i64, so a reader that parsed
             // the digits first and negated afterwards would overflow.
             s.anchor.brenovalt_reference_time_ms = std::numeric_limits<std::int64_t>::min();
         }},
        {R"("timeline_position_ms":-5000)", R"("timeline_position_ms":9223372036854775807)",
         [](OutputTimelineStart& s) {
             s.anchor.timeline_position_ms = std::numeric_limits<std::int64_t>::max();
         }},
        {R"("display_id":"disp")", R"("display_id":"")",
         [](OutputTimelineStart& s) { s.display_id.clear(); }},
        {R"("display_id":"disp")", R"("display_id":"d\u00e9\n\"\ud83d\ude00")",
         [](OutputTimelineStart& s) { s.display_id = "d\u00e9\n\"\U0001F600"; }},
        {R"("anchor":{)", R"("anchor":{"unknown":[{"deep":{"x":[1,2,{"y":null}]}}],)", nullptr},
        {R"("loop":{)", R"("loop":{"count_":"x",)", nullptr},
    };
    // Each edit starts from the untouched kStart, so edits do not add up from case to case.
    for (const Case& c : cases) {
        EXPECT_TRUE(reads_as(replaced(kStart, c.from, c.to), start_message(c.change))) << c.to;
    }
}

TEST(OutputTimelineStart, RefusesValuesOfTheWrongKindOrRange) {
    struct Case {
        const char* from;
        const char* to;
        const char* prefix;
        const char* suffix;
    };
    // "invalid value" means an integer that was held as such but lies outside the field's range:
    // -1 for u64, 4294967296 for u32, 9223372036854775808 for i64. "invalid type" means the number
    // did not count as an integer at all: 42.0, 42e0 and -0, but also 18446744073709551616 and
    // -9223372036854775809, which fit neither u64 nor i64. The reverse direction is allowed, as an
    // integer may fill an f64. An empty suffix leaves the end of the message open.
    const Case cases[] = {
        {R"("output_seq":42)", R"("output_seq":42.0)", "invalid type: ", ", expected u64"},
        {R"("output_seq":42)", R"("output_seq":42e0)", "invalid type: ", ", expected u64"},
        {R"("output_seq":42)", R"("output_seq":-1)", "invalid value: ", ", expected u64"},
        {R"("output_seq":42)", R"("output_seq":18446744073709551616)", "invalid type: ", ", expected u64"},
        {R"("output_seq":42)", R"("output_seq":"42")", "invalid type: ", ", expected u64"},
        {R"("output_seq":42)", R"("output_seq":null)", "invalid type: ", ", expected u64"},
        {R"("output_seq":42)", R"("output_seq":-0)", "invalid type: ", ", expected u64"},
        {R"("schema":2)", R"("schema":4294967296)", "invalid value: ", ", expected u32"},
        {R"("schema":2)", R"("schema":-1)", "invalid value: ", ", expected u32"},
        {R"("schema":2)", R"("schema":1e3)", "invalid type: ", ", expected u32"},
        {R"("schema":2)", R"("schema":true)", "invalid type: ", ", expected u32"},
        {R"("timeline_rate":1.5)", R"("timeline_rate":"1.5")", "invalid type: ", ", expected f64"},
        {R"("timeline_rate":1.5)", R"("timeline_rate":null)", "invalid type: ", ", expected f64"},
        {R"("brenovalt_reference_time_ms":1700000000000)", R"("brenovalt_reference_time_ms":1700000000000.5)",
         "invalid type: ", ", expected i64"},
        {R"("brenovalt_reference_time_ms":1700000000000)", R"("brenovalt_reference_time_ms":1.7e12)",
         "invalid type: ", ", expected i64"},
        {R"("timeline_position_ms":-5000)", R"("timeline_position_ms":9223372036854775808)",
         "invalid value: ", ", expected i64"},
        {R"("timeline_position_ms":-5000)", R"("timeline_position_ms":-9223372036854775809)",
         "invalid type: ", ", expected i64"},
        {R"("frame_rate":"25")", R"("frame_rate":25)", "invalid type: ", ", expected a string"},
        {R"("display_id":"disp")", R"("display_id":null)", "invalid type: ", ", expected a string"},
        {R"("display_id":"disp")", R"("display_id":["disp"])", "invalid type: ", ", expected a string"},
        {R"("output":{)", R"("output":"o","x":{)", "invalid type: ", ", expected struct OutputDescriptor"},
        {R"("output":{)", R"("output":null,"x":{)", "invalid type: ", ", expected struct OutputDescriptor"},
        {R"("anchor":{)", R"("anchor":5,"x":{)", "invalid type: ", ", expected struct Anchor"},
        {R"("segment":{)", R"("segment":true,"x":{)", "invalid type: ", ", expected struct Segment"},
        {R"("loop":{)", R"("loop":"x","l":{)", "invalid type: ", ", expected struct SegmentLoop"},
        {R"("armed_requirements":{)", R"("armed_requirements":1,"a":{)",
         "invalid type: ", ", expected struct ArmedRequirements"},
        {R"("count":3)", R"("count":-3)", "invalid value: ", ", expected u64"},
        {R"("count":3)", R"("count":3.5)", "invalid type: ", ", expected u64"},
        {R"("fade_ms":0)", R"("fade_ms":0.0)", "invalid type: ", ", expected i64"},
        {R"("max_last_sync_age_ms":10000)", R"("max_last_sync_age_ms":-1)",
         "invalid value: ", ", expected u64"},
        {R"("max_freq_uncertainty_ppm":50)", R"("max_freq_uncertainty_ppm":"50")",
         "invalid type: ", ", expected f64"},
        {R"("state":"playing")", R"("state":5)", "invalid type: ", ", expected string or map"},
        {R"("state":"playing")", R"("state":["playing"])", "invalid type: ", ", expected string or map"},
        {R"("state":"playing")", R"("state":null)", "invalid type: ", ", expected string or map"},
        {R"("state":"playing")", R"("state":{"paused":1})", "invalid type: ", ""},
        {R"("state":"playing")", R"("state":{"paused":{"a":null}})", "invalid type: ", ""},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(fails_with(replaced(kStart, c.from, c.to), c.prefix, c.suffix));
}

TEST(OutputTimelineStart, ReportsMissingDuplicateAndUnknownKeys) {
    struct Case {
        const char* from;
        const char* to;
        const char* error;
    };
    // A nullable field is not always an optional one: count may be null, yet leaving it out is an
    // error. A null timeline_id is a type error, not a missing field. Duplicates are judged by
    // key, so two null reasons still clash although each alone would mean none. An enum map must
    // have exactly one key, so both {} and two keys are refused.
    const Case cases[] = {
        {R"("kind":"mtc")", R"("kind":"MTC")",
         "unknown variant `MTC`, expected one of `mtc`, `ltc`, `artnet`"},
        {R"("kind":"mtc")", R"("kind":{"Mtc":null})",
         "unknown variant `Mtc`, expected one of `mtc`, `ltc`, `artnet`"},
        {R"("output_class":"drone_show")", R"("output_class":"drone")",
         "unknown variant `drone`, expected `drone_show` or `general`"},
        {R"("timeline_kind":"show_relative")", R"("timeline_kind":"")",
         "unknown variant ``, expected `item_relative` or `show_relative`"},
        {R"("state":"playing")", R"("state":"stopped")",
         "unknown variant `stopped`, expected one of `playing`, `paused`, `idle`"},
        {R"("state":"playing")", R"("state":{})", "invalid value: map, expected map with a single key"},
        {R"("state":"playing")", R"("state":{"paused":null,"idle":null})",
         "invalid value: map, expected map with a single key"},
        {R"("output_seq":42,)", "", "missing field `output_seq`"},
        {R"("timeline_id":"tl","timeline_kind")", R"("timeline_kind")", "missing field `timeline_id`"},
        {R"("timeline_id":"tl",)", R"("timeline_id":null,)", "invalid type: null, expected a string"},
        {R"("count":3,)", "", "missing field `count`"},
        {R"("max_freq_uncertainty_ppm":50,)", "", "missing field `max_freq_uncertainty_ppm`"},
        {R"(,"max_last_sync_age_ms":10000)", "", "missing field `max_last_sync_age_ms`"},
        {R"("output_id":"out-1",)", "", "missing field `output_id`"},
        {R"(,"output_class":"drone_show")", "", "missing field `output_class`"},
        {R"("output_seq":42,)", R"("output_seq":42,"output_seq":42,)", "duplicate field `output_seq`"},
        {R"("kind":"mtc",)", R"("kind":"mtc","kind":"ltc",)", "duplicate field `kind`"},
        {R"("reason":"go")", R"("reason":null,"reason":null)", "duplicate field `reason`"},
        {R"("count":3,)", R"("count":null,"count":3,)", "duplicate field `count`"},
        {R"("segment":{)", R"("segment":null,"segment":{)", "duplicate field `segment`"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(replaced(kStart, c.from, c.to)), c.error) << c.to;

    // An anchor without both "timeline_id" and "state" names the first in declaration order.
    EXPECT_EQ(error_of(replaced(replaced(kStart, R"("timeline_id":"tl",)", ""), R"(,"state":"playing")", "")),
              "missing field `timeline_id`");
    // The first value that does not fit fails at once, before later members.
    EXPECT_EQ(error_of(replaced(kStart, R"("schema":2)", R"("schema":"2","output_seq":-1)"))
                  .rfind("invalid type", 0),
              0u);
}

TEST(OutputTimelineStop, RefusesItsOwnBadFields) {
    struct Case {
        const char* from;
        const char* to;
        const char* error;
    };
    // These messages hold no part that depends on the value found, so they are compared whole. As
    // in the start message, a null reason counts as the first of two.
    const Case cases[] = {
        {R"("output_seq":7)", R"("output_seq":7,"output_seq":7)", "duplicate field `output_seq`"},
        {R"("output_id":"o",)", "", "missing field `output_id`"},
        {R"("schema":1,)", "", "missing field `schema`"},
        {R"("output_seq":7)", R"("output_seq":7,"reason":null,"reason":"x")", "duplicate field `reason`"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(replaced(kStop, c.from, c.to)), c.error) << c.to;
    // "7}" matches the end of the sample, so the edit replaces output_seq and puts the brace back.
    // 7.0 and 7e0 equal 7 but are refused: the way the number is written decides, not its value.
    EXPECT_TRUE(fails_with(replaced(kStop, "7}", "7.0}"), "invalid type: ", ", expected u64"));
    EXPECT_TRUE(fails_with(replaced(kStop, "7}", "7e0}"), "invalid type: ", ", expected u64"));
    EXPECT_TRUE(fails_with(replaced(kStop, "7}", "-1}"), "invalid value: ", ", expected u64"));
    // The two sides of the upper limit: 18446744073709551616 is refused as a type, and
    // 18446744073709551615, one less, must come back unchanged.
    EXPECT_TRUE(
        fails_with(replaced(kStop, "7}", "18446744073709551616}"), "invalid type: ", ", expected u64"));
    EXPECT_TRUE(reads_as(
        replaced(kStop, "7}", "18446744073709551615}"),
        ControlMessage{OutputTimelineStop{1, "d", "o", std::numeric_limits<std::uint64_t>::max(), {}}}));
    EXPECT_TRUE(fails_with(replaced(kStop, "}", R"(,"reason":5})"), "invalid type: ", ", expected a string"));
}

TEST(ControlMessageEnvelope, NestingIsLimitedTo127Levels) {
    // Depth counts the object too, so nested(127) has 126 arrays. The depth must be at least 2,
    // since 1 would leave the member "a" without a value.
    auto nested = [](int depth) {
        // The message object is the first level.
        return R"({"type":"x","a":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    // The tag is unknown and "a" is skipped, yet its nesting counts towards the limit.
    EXPECT_TRUE(reads_as(nested(127), ControlMessage{ControlMessage::Unknown{}}));
    // The error stands at the bracket that opens level 128: 16 characters come before the arrays,
    // and the 127th bracket is at 16 + 127 = 143.
    EXPECT_EQ(error_of(nested(128)), "recursion limit exceeded at line 1 column 143");
    // None of the 100000 brackets is closed, so a reader that went on to the end would report EOF,
    // or run out of stack if it recursed. Finding the text at position 0 with rfind checks only
    // how the message begins.
    EXPECT_EQ(error_of(R"({"type":"x","a":)" + std::string(100000, '[')).rfind("recursion limit exceeded", 0),
              0u);
}

}  // namespace
}  // namespace bv_gateway_core
