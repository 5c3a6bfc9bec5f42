#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "json_test_support.hpp"

namespace common::record {
namespace {

// ---- A small fixture in the shape of the authority's stop command, an
// output descriptor with enumerations, a loop, an all-optional segment, a
// response with defaults, and a configuration-style tagged output list.

enum class Kind3 : std::uint8_t { Mtc, Ltc, Artnet };
enum class Class2 : std::uint8_t { DroneShow, General };

struct Stop {
    std::uint32_t schema = 0;
    std::string display_id;
    std::string output_id;
    std::uint64_t output_seq = 0;
    std::optional<std::string> reason;
};

struct Descriptor {
    std::string output_id;
    std::optional<Kind3> kind;
    std::optional<std::string> frame_rate;
    Class2 output_class = Class2::General;
};

struct Loop {
    std::optional<std::uint64_t> count;
    std::int64_t restart_at_timeline_ms = 0;
    std::int64_t period_ms = 0;
};

struct Segment {
    std::optional<std::int64_t> ends_at_timeline_ms;
    std::optional<std::string> exit_behavior;
    std::optional<std::int64_t> fade_ms;
    std::optional<std::int64_t> next_start_timeline_ms;
    std::optional<Loop> loop;
};

struct Bundle {
    std::string token;
    std::string authority_url;
    std::uint64_t expires_in = 0;
};

struct Web {
    bool enabled = false;
    std::string bind;
    std::uint16_t port = 0;
};

struct Single {
    std::string only;
};

struct MtcOut {
    std::optional<std::string> port;
    std::optional<std::string> frame_rate;
};
struct LtcOut {
    std::string device;
    bool differential = false;
    Class2 class2 = Class2::General;
};
using Output = std::variant<MtcOut, LtcOut>;

struct Unknown {};
using Message = std::variant<Stop, Unknown>;

const Enumeration<Kind3> kinds({{"mtc", Kind3::Mtc}, {"ltc", Kind3::Ltc}, {"artnet", Kind3::Artnet}});
const Enumeration<Class2> classes({{"drone_show", Class2::DroneShow}, {"general", Class2::General}});

const Record<Stop> stop_record("OutputTimelineStop", {
                                                         required("schema", &Stop::schema),
                                                         required("display_id", &Stop::display_id),
                                                         required("output_id", &Stop::output_id),
                                                         required("output_seq", &Stop::output_seq),
                                                         optional("reason", &Stop::reason),
                                                     });
const Record<Descriptor> descriptor_record("OutputDescriptor",
                                           {
                                               required("output_id", &Descriptor::output_id),
                                               optional("kind", &Descriptor::kind, kinds),
                                               optional("frame_rate", &Descriptor::frame_rate),
                                               required("output_class", &Descriptor::output_class, classes),
                                           });
const Record<Loop> loop_record("SegmentLoop",
                               {
                                   nullable("count", &Loop::count),
                                   required("restart_at_timeline_ms", &Loop::restart_at_timeline_ms),
                                   required("period_ms", &Loop::period_ms),
                               });
const Record<Segment> segment_record("Segment",
                                     {
                                         optional("ends_at_timeline_ms", &Segment::ends_at_timeline_ms),
                                         optional("exit_behavior", &Segment::exit_behavior),
                                         optional("fade_ms", &Segment::fade_ms),
                                         optional("next_start_timeline_ms", &Segment::next_start_timeline_ms),
                                         optional("loop", &Segment::loop, loop_record),
                                     });
const Record<Bundle> bundle_record("ExchangeBundle", {
                                                         required("token", &Bundle::token),
                                                         required("authority_url", &Bundle::authority_url),
                                                         defaulted("expires_in", &Bundle::expires_in, 86400),
                                                     });
const Record<Web> web_record("Web", {
                                        defaulted("enabled", &Web::enabled, true),
                                        defaulted("bind", &Web::bind, "127.0.0.1"),
                                        defaulted("port", &Web::port, 9130),
                                    });
const Record<Single> single_record("Single", {required("only", &Single::only)});
const Record<MtcOut> mtc_record("MtcOut", {optional("port", &MtcOut::port),
                                           optional("frame_rate", &MtcOut::frame_rate)});
const Record<LtcOut> ltc_record("LtcOut", {
                                              defaulted("device", &LtcOut::device, ""),
                                              defaulted("differential", &LtcOut::differential, false),
                                              defaulted("class", &LtcOut::class2, Class2::General, classes),
                                          });
const TaggedUnion<Output> outputs("Output", "kind",
                                  {alternative<Output>("mtc", mtc_record),
                                   alternative<Output>("ltc", ltc_record)});
const TaggedUnion<Message> messages("ControlMessage", "type", {alternative<Message>("stop", stop_record)},
                                    Message(Unknown{}));

json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text << ": " << v.error().to_string();
    return v ? std::move(v).value() : json::Value();
}

// The error text of reading `text`, or "" when it reads.
template <class Reader>
std::string error_of(const Reader& reader, const std::string& text, const Options& options = {}) {
    const json::Value value = parsed(text);
    auto read = reader.read(value, options);
    return read ? std::string() : read.error().to_string();
}

template <class Reader>
typename Reader::value_type read_ok(const Reader& reader, const std::string& text,
                                    const Options& options = {}) {
    const json::Value value = parsed(text);
    auto read = reader.read(value, options);
    EXPECT_TRUE(read) << text << ": " << read.error().to_string();
    return read ? std::move(read).value() : typename Reader::value_type{};
}

struct ErrorCase {
    std::string text;
    std::string error;  // "" when the text reads
};

template <class Reader>
void expect_errors(const Reader& reader, std::initializer_list<ErrorCase> cases,
                   const Options& options = {}) {
    for (const auto& c : cases)
        EXPECT_EQ(error_of(reader, c.text, options), c.error) << "text: " << c.text;
}

TEST(RecordDescribe, FoundValuesAsTheReferenceReaderDescribesThem) {
    const struct {
        json::Value value;
        const char* json_style;
        const char* serde_style;
    } cases[] = {
        {json::Value::null(), "null", "unit value"},
        {json::Value::boolean(true), "boolean `true`", "boolean `true`"},
        {json::Value::u64(5), "integer `5`", "integer `5`"},
        {json::Value::i64(-1), "integer `-1`", "integer `-1`"},
        {json::Value::f64(1.5), "floating point `1.5`", "floating point `1.5`"},
        {json::Value::f64(5.0), "floating point `5.0`", "floating point `5.0`"},
        {json::Value::f64(-0.0), "floating point `-0.0`", "floating point `-0.0`"},
        {json::Value::f64(0.0), "floating point `0.0`", "floating point `0.0`"},
        {json::Value::f64(123456.0), "floating point `123456.0`", "floating point `123456.0`"},
        {json::Value::f64(1e15), "floating point `1000000000000000.0`",
         "floating point `1000000000000000.0`"},
        {json::Value::f64(1e16), "floating point `1e16`", "floating point `10000000000000000.0`"},
        {json::Value::f64(1.8446744073709552e19), "floating point `1.8446744073709552e19`",
         "floating point `18446744073709552000.0`"},
        {json::Value::f64(0.0001), "floating point `0.0001`", "floating point `0.0001`"},
        {json::Value::f64(0.00001), "floating point `0.00001`", "floating point `0.00001`"},
        {json::Value::f64(1e-6), "floating point `1e-6`", "floating point `0.000001`"},
        {json::Value::f64(-1.5e-7), "floating point `-1.5e-7`", "floating point `-0.00000015`"},
        {json::Value::f64(1e300), "floating point `1e300`", nullptr},
        {json::Value::string("abc"), "string \"abc\"", "string \"abc\""},
        {json::Value::string("a\"b\\c\nd\te\x01\x7F\xC2\x85 \xC3\xA9"),
         "string \"a\\\"b\\\\c\\nd\\te\\u{1}\\u{7f}\\u{85} \xC3\xA9\"", nullptr},
        {json::Value::string(std::string("\0", 1)), "string \"\\0\"", nullptr},
        {json::Value::array({}), "sequence", "sequence"},
        {json::Value::object({}), "map", "map"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(c.value, FoundStyle::Json), c.json_style);
        if (c.serde_style != nullptr) {
            EXPECT_EQ(describe(c.value, FoundStyle::Serde), c.serde_style);
        }
    }
    EXPECT_EQ(describe(json::Value::f64(1e300), FoundStyle::Serde),
              "floating point `1" + std::string(300, '0') + ".0`");
}

TEST(RecordDescribe, ExpectedTexts) {
    const std::vector<std::string> labels = {"a", "b", "c"};
    EXPECT_EQ(expected::one_of(std::span(labels).first(1)), "`a`");
    EXPECT_EQ(expected::one_of(std::span(labels).first(2)), "`a` or `b`");
    EXPECT_EQ(expected::one_of(labels), "one of `a`, `b`, `c`");
    EXPECT_EQ(expected::elements_in_sequence(0), "0 elements in sequence");
    EXPECT_EQ(expected::elements_in_sequence(1), "1 element in sequence");
    EXPECT_EQ(expected::elements_in_sequence(5), "5 elements in sequence");
    EXPECT_EQ(expected::structure("Anchor"), "struct Anchor");
    EXPECT_EQ(expected::structure_with_elements("Anchor", 7), "struct Anchor with 7 elements");
    EXPECT_EQ(expected::tagged_enum("Output"), "internally tagged enum Output");
    EXPECT_EQ(unknown_variant("x", {}, nullptr).message(), "unknown variant `x`, there are no variants");
}

TEST(RecordScalars, AcceptOnlyTheirKindAndRange) {
    expect_errors(Integer<std::uint16_t>{},
                  {
                      {"0", ""},
                      {"65535", ""},
                      {"65536", "invalid value: integer `65536`, expected u16"},
                      {"-1", "invalid value: integer `-1`, expected u16"},
                      {"9130.0", "invalid type: floating point `9130.0`, expected u16"},
                      {"\"9130\"", "invalid type: string \"9130\", expected u16"},
                      {"null", "invalid type: null, expected u16"},
                  });
    expect_errors(Integer<std::uint32_t>{},
                  {
                      {"4294967295", ""},
                      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
                      {"[]", "invalid type: sequence, expected u32"},
                  });
    expect_errors(
        Integer<std::uint64_t>{},
        {
            {"18446744073709551615", ""},
            {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
            {"7.0", "invalid type: floating point `7.0`, expected u64"},
            {"7e0", "invalid type: floating point `7.0`, expected u64"},
            {"-0", "invalid type: floating point `-0.0`, expected u64"},
            {"-1", "invalid value: integer `-1`, expected u64"},
            {"true", "invalid type: boolean `true`, expected u64"},
        });
    expect_errors(
        Integer<std::int64_t>{},
        {
            {"9223372036854775807", ""},
            {"-9223372036854775808", ""},
            {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
            {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
            {"1.5", "invalid type: floating point `1.5`, expected i64"},
        });
    expect_errors(Float64{}, {
                                 {"1", ""},
                                 {"-3", ""},
                                 {"2.5e-3", ""},
                                 {"\"1\"", "invalid type: string \"1\", expected f64"},
                                 {"null", "invalid type: null, expected f64"},
                                 {"{}", "invalid type: map, expected f64"},
                             });
    expect_errors(Text{}, {
                              {"\"\"", ""},
                              {"5", "invalid type: integer `5`, expected a string"},
                              {"null", "invalid type: null, expected a string"},
                          });
    expect_errors(Boolean{}, {
                                 {"false", ""},
                                 {"\"false\"", "invalid type: string \"false\", expected a boolean"},
                                 {"0", "invalid type: integer `0`, expected a boolean"},
                             });

    EXPECT_EQ(read_ok(Float64{}, "1"), 1.0);
    EXPECT_EQ(read_ok(Float64{}, "-9223372036854775808"), -9223372036854775808.0);
    EXPECT_EQ(read_ok(Integer<std::int64_t>{}, "-42"), -42);
    EXPECT_EQ(read_ok(Integer<std::uint16_t>{}, "65535"), 65535);
    // The TOML form describes floats written out in full.
    Options serde;
    serde.found_style = FoundStyle::Serde;
    EXPECT_EQ(error_of(Integer<std::uint16_t>{}, "1e16", serde),
              "invalid type: floating point `10000000000000000.0`, expected u16");
}

TEST(RecordObjectForm, ReadsMembersInAnyOrderAndSkipsUnknownKeys) {
    const Stop a =
        read_ok(stop_record, R"({"type":"x","schema":1,"display_id":"d","output_id":"o","output_seq":7})");
    const Stop b =
        read_ok(stop_record, R"({"output_seq":7,"reason":null,"output_id":"o","display_id":"d","schema":1,
                                           "extra":{"deep":[1,{"x":null}]},"Schema":"ignored"})");
    for (const Stop& s : {a, b}) {
        EXPECT_EQ(s.schema, 1u);
        EXPECT_EQ(s.display_id, "d");
        EXPECT_EQ(s.output_id, "o");
        EXPECT_EQ(s.output_seq, 7u);
        EXPECT_EQ(s.reason, std::nullopt);
    }
    EXPECT_EQ(
        read_ok(stop_record, R"({"schema":1,"display_id":"","output_id":"o","output_seq":7,"reason":"r"})")
            .reason,
        "r");
}

TEST(RecordObjectForm, Failures) {
    expect_errors(stop_record,
                  {
                      {R"({"schema":1,"display_id":"d","output_id":"o","output_seq":7,"output_seq":7})",
                       "duplicate field `output_seq`"},
                      // Unknown keys may repeat.
                      {R"({"schema":1,"display_id":"d","output_id":"o","output_seq":7,"x":1,"x":2})", ""},
                      // The first missing field in declaration order.
                      {R"({"schema":1,"display_id":"d"})", "missing field `output_id`"},
                      {R"({})", "missing field `schema`"},
                      // A bad value fails at once, before any missing field, in document order.
                      {R"({"schema":"1"})", "invalid type: string \"1\", expected u32"},
                      {R"({"output_seq":-1,"schema":"1"})", "invalid value: integer `-1`, expected u64"},
                      {R"({"schema":1,"display_id":"d","output_id":"o","output_seq":7,"reason":5})",
                       "invalid type: integer `5`, expected a string"},
                      // A duplicate fails before its value is looked at.
                      {R"({"schema":1,"schema":"x"})", "duplicate field `schema`"},
                      {R"("stop")", "invalid type: string \"stop\", expected struct OutputTimelineStop"},
                      {"null", "invalid type: null, expected struct OutputTimelineStop"},
                      {"7", "invalid type: integer `7`, expected struct OutputTimelineStop"},
                  });
}

TEST(RecordPositionalForm, ElementsFillFieldsInDeclarationOrder) {
    const Stop s = read_ok(stop_record, R"([1,"d","o",7])");
    EXPECT_EQ(s.output_id, "o");
    EXPECT_EQ(s.output_seq, 7u);
    EXPECT_EQ(s.reason, std::nullopt);
    EXPECT_EQ(read_ok(stop_record, R"([1,"d","o",7,"done"])").reason, "done");

    const Descriptor d = read_ok(descriptor_record, R"(["o",null,null,"general"])");
    EXPECT_EQ(d.kind, std::nullopt);
    EXPECT_EQ(d.frame_rate, std::nullopt);
    EXPECT_EQ(d.output_class, Class2::General);

    const Segment empty = read_ok(segment_record, "[]");
    EXPECT_FALSE(empty.ends_at_timeline_ms || empty.exit_behavior || empty.fade_ms || empty.loop);
    const Segment looped = read_ok(segment_record, R"([100,null,null,null,[null,0,1000]])");
    EXPECT_EQ(looped.ends_at_timeline_ms, 100);
    ASSERT_TRUE(looped.loop);
    EXPECT_EQ(looped.loop->period_ms, 1000);
}

TEST(RecordPositionalForm, Failures) {
    expect_errors(
        stop_record,
        {
            {R"([1,"d","o"])", "invalid length 3, expected struct OutputTimelineStop with 5 elements"},
            {"[]", "invalid length 0, expected struct OutputTimelineStop with 5 elements"},
            {R"([1,"d","o",7,null,0])", "invalid length 6, expected 5 elements in sequence"},
            // Field errors come before the length check.
            {R"([1,"d",5,7,null,0])", "invalid type: integer `5`, expected a string"},
        });
    expect_errors(
        descriptor_record,
        {
            // Optional fields left off are none; the first required one
            // left off gives its position.
            {R"(["o"])", "invalid length 3, expected struct OutputDescriptor with 4 elements"},
            {R"(["o","mtc","25"])", "invalid length 3, expected struct OutputDescriptor with 4 elements"},
            // An optional field before a required one must be given (as null for none).
            {R"(["o","general"])", "unknown variant `general`, expected one of `mtc`, `ltc`, `artnet`"},
        });
    expect_errors(segment_record,
                  {{"[1,null,null,null,null,9]", "invalid length 6, expected 5 elements in sequence"}});
    expect_errors(single_record, {{R"(["a","b"])", "invalid length 2, expected 1 element in sequence"}});
    // A whole generic document reports extra elements the other way; the
    // TOML form leaves them unread, except in a tagged entry's body.
    expect_errors(stop_record,
                  {{R"([1,"d","o",7,null,0])", "invalid length 6, expected fewer elements in array"}},
                  Options::document());
    const Options toml = Options::toml();
    expect_errors(stop_record,
                  {{R"([1,"d","o",7,null,0])", ""},
                   {R"([1,"d","o",7,5,0])", "invalid type: integer `5`, expected a string"}},
                  toml);
    expect_errors(outputs,
                  {{R"(["mtc",null,null,null])", "invalid length 3, expected 2 elements in sequence"}}, toml);
}

TEST(RecordPresence, NullableRequiredKeyAndDefaultsThatRefuseNull) {
    expect_errors(loop_record,
                  {
                      {R"({"restart_at_timeline_ms":0,"period_ms":1000})", "missing field `count`"},
                      {R"({"count":null,"restart_at_timeline_ms":0,"period_ms":1000})", ""},
                      {R"([null,0,1000])", ""},
                      {R"([])", "invalid length 0, expected struct SegmentLoop with 3 elements"},
                      {R"({"count":1.0,"restart_at_timeline_ms":0,"period_ms":1})",
                       "invalid type: floating point `1.0`, expected u64"},
                  });
    EXPECT_EQ(read_ok(loop_record, R"({"count":null,"restart_at_timeline_ms":0,"period_ms":1})").count,
              std::nullopt);
    EXPECT_EQ(read_ok(loop_record, R"({"count":0,"restart_at_timeline_ms":0,"period_ms":1})").count, 0u);

    EXPECT_EQ(read_ok(bundle_record, R"({"token":"t","authority_url":"u"})").expires_in, 86400u);
    EXPECT_EQ(read_ok(bundle_record, R"({"token":"t","authority_url":"u","expires_in":0})").expires_in, 0u);
    EXPECT_EQ(read_ok(bundle_record, R"(["t","u"])").expires_in, 86400u);
    expect_errors(
        bundle_record,
        {
            {R"({"token":"t","authority_url":"u","expires_in":null})", "invalid type: null, expected u64"},
            {R"({"token":null,"authority_url":"u"})", "invalid type: null, expected a string"},
            {R"({"authority_url":"u"})", "missing field `token`"},
            {R"(["t"])", "invalid length 1, expected struct ExchangeBundle with 3 elements"},
            {R"(["t","u",null])", "invalid type: null, expected u64"},
        });

    // A record made only of defaults reads from nothing, in both forms.
    for (const char* text : {"{}", "[]"}) {
        const Web w = read_ok(web_record, text);
        EXPECT_TRUE(w.enabled);
        EXPECT_EQ(w.bind, "127.0.0.1");
        EXPECT_EQ(w.port, 9130);
    }
    const Web partial = read_ok(web_record, R"([false])");
    EXPECT_FALSE(partial.enabled);
    EXPECT_EQ(partial.port, 9130);
    EXPECT_EQ(read_ok(web_record, R"({"port":8080,"Port":1})").port, 8080);
    expect_errors(web_record,
                  {
                      {R"({"bind":null})", "invalid type: null, expected a string"},
                      {R"({"enabled":"false"})", "invalid type: string \"false\", expected a boolean"},
                  });
}

TEST(RecordEnumeration, StringAndSingleMemberObjectForms) {
    expect_errors(kinds,
                  {
                      {R"("ltc")", ""},
                      {R"({"ltc":null})", ""},
                      {R"({"ltc":{}})", ""},
                      {R"("MTC")", "unknown variant `MTC`, expected one of `mtc`, `ltc`, `artnet`"},
                      {R"({"MTC":null})", "unknown variant `MTC`, expected one of `mtc`, `ltc`, `artnet`"},
                      {R"("")", "unknown variant ``, expected one of `mtc`, `ltc`, `artnet`"},
                      {R"({"ltc":1})", "invalid type: integer `1`, expected unit"},
                      {R"({"ltc":{"a":null}})", "invalid type: map, expected unit"},
                      {R"({"ltc":[]})", "invalid type: sequence, expected unit"},
                      {R"({})", "invalid value: map, expected map with a single key"},
                      {R"({"ltc":null,"mtc":null})", "invalid value: map, expected map with a single key"},
                      {"5", "invalid type: integer `5`, expected string or map"},
                      {"null", "invalid type: null, expected string or map"},
                      {R"(["ltc"])", "invalid type: sequence, expected string or map"},
                  });
    expect_errors(classes,
                  {{R"("General")", "unknown variant `General`, expected `drone_show` or `general`"}});
    const Enumeration<int> one({{"only", 1}});
    expect_errors(one, {{R"("x")", "unknown variant `x`, expected `only`"}});
    // Read from a whole generic document, only null stands for "no value".
    expect_errors(kinds, {{R"({"ltc":null})", ""}, {R"({"ltc":{}})", "invalid type: map, expected unit"}},
                  Options::document());
    EXPECT_EQ(read_ok(kinds, R"({"artnet":{}})"), Kind3::Artnet);
    EXPECT_EQ(classes.find("drone_show"), Class2::DroneShow);
    EXPECT_EQ(classes.find("Drone_show"), std::nullopt);
}

TEST(RecordTaggedUnion, ObjectAndPositionalForms) {
    const Output mtc = read_ok(outputs, R"({"port":"Bus","kind":"mtc","device":5,"differential":"x"})");
    ASSERT_TRUE(std::holds_alternative<MtcOut>(mtc));
    EXPECT_EQ(std::get<MtcOut>(mtc).port, "Bus");
    const Output ltc = read_ok(outputs, R"({"kind":"ltc"})");
    ASSERT_TRUE(std::holds_alternative<LtcOut>(ltc));
    EXPECT_EQ(std::get<LtcOut>(ltc).device, "");
    EXPECT_FALSE(std::get<LtcOut>(ltc).differential);
    const Output positional = read_ok(outputs, R"(["ltc","Card",true])");
    EXPECT_EQ(std::get<LtcOut>(positional).device, "Card");
    EXPECT_TRUE(std::get<LtcOut>(positional).differential);

    const std::vector<Output> list =
        read_ok(sequence(outputs), R"([{"kind":"mtc"},{"kind":"ltc"},{"kind":"mtc"}])");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].index(), 1u);
    EXPECT_EQ(list[2].index(), 0u);
}

TEST(RecordTaggedUnion, Failures) {
    const std::initializer_list<ErrorCase> cases = {
        {R"({"port":"x"})", "missing field `kind`"},
        {"[]", "missing field `kind`"},
        {R"({"kind":"artnet"})", "unknown variant `artnet`, expected `mtc` or `ltc`"},
        {R"({"kind":"Mtc","port":"x"})", "unknown variant `Mtc`, expected `mtc` or `ltc`"},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"([null])", "invalid type: null, expected variant identifier"},
        {R"({"kind":"mtc","kind":"mtc"})", "duplicate field `kind`"},
        // The tag is judged where it stands: an unknown label before a second tag.
        {R"({"kind":"artnet","kind":"mtc"})", "unknown variant `artnet`, expected `mtc` or `ltc`"},
        {R"({"kind":"mtc","kind":"artnet"})", "duplicate field `kind`"},
        {R"("mtc")", "invalid type: string \"mtc\", expected internally tagged enum Output"},
        {"null", "invalid type: null, expected internally tagged enum Output"},
        {R"({"kind":"ltc","differential":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"kind":"ltc","device":"a","device":"b"})", "duplicate field `device`"},
        {R"(["mtc",null,null,null])", "invalid length 3, expected 2 elements in sequence"},
        {R"({"kind":"ltc","class":{"general":{}}})", ""},
    };
    expect_errors(outputs, cases);
    // A tagged entry's body reads the same inside a whole document.
    expect_errors(outputs, cases, Options::document());
    expect_errors(
        sequence(outputs),
        {
            {"null", "invalid type: null, expected a sequence"},
            {R"({"kind":"mtc"})", "invalid type: map, expected a sequence"},
            {R"([{"kind":"mtc"},5])", "invalid type: integer `5`, expected internally tagged enum Output"},
        });
}

TEST(RecordTaggedUnion, FallbackForUnknownTags) {
    for (const char* text :
         {R"({"type":"Stop","schema":"x"})", R"({"schema":"x","type":""})", R"(["other"])"}) {
        EXPECT_TRUE(std::holds_alternative<Unknown>(read_ok(messages, text))) << text;
    }
    expect_errors(
        messages,
        {
            {R"(["other",1,2])", "invalid length 2, expected 0 elements in sequence"},
            {R"({"schema":1})", "missing field `type`"},
            {R"({"type":"stop","schema":1})", "missing field `display_id`"},
            {R"(["stop",1,"d","o"])", "invalid length 3, expected struct OutputTimelineStop with 5 elements"},
            {R"(["stop",1,"d","o",7,null,0])", "invalid length 6, expected 5 elements in sequence"},
            {"true", "invalid type: boolean `true`, expected internally tagged enum ControlMessage"},
        });
    const Message stop = read_ok(messages, R"(["stop",1,"d","o",7])");
    EXPECT_EQ(std::get<Stop>(stop).output_seq, 7u);

    // The body of a tag taken by the caller, from held members or elements.
    json::Object held =
        *parsed(R"({"schema":1,"display_id":"d","output_id":"o","output_seq":3})").if_object();
    auto from_members = messages.read_tagged("stop", Body::of_members(held));
    ASSERT_TRUE(from_members) << from_members.error().to_string();
    EXPECT_EQ(std::get<Stop>(*from_members).output_seq, 3u);
    json::Array elements = *parsed(R"([1,"d","o"])").if_array();
    auto short_body = messages.read_tagged("stop", Body::of_elements(elements));
    ASSERT_FALSE(short_body);
    EXPECT_EQ(short_body.error().to_string(),
              "invalid length 3, expected struct OutputTimelineStop with 5 elements");
    EXPECT_TRUE(std::holds_alternative<Unknown>(*messages.read_tagged("x", Body::of_members(held))));
    auto strict = outputs.read_tagged("artnet", Body::of_members(held));
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().to_string(), "unknown variant `artnet`, expected `mtc` or `ltc`");
}

TEST(RecordErrors, PointAtTheNodeAtFault) {
    const json::Value doc =
        parsed("{\"outputs\": [\n  {\"kind\":\"ltc\"},\n  {\"kind\":\"ltc\", \"device\": 7}\n]}");
    const json::Value& list = *doc.find("outputs");
    auto read = sequence(outputs).read(list);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), "invalid type: integer `7`, expected a string");
    EXPECT_EQ(read.error().position(), std::nullopt);
    ASSERT_NE(read.error().node(), nullptr);
    EXPECT_EQ(read.error().node()->location(), (json::Position{3, 28}));

    // A missing field points at the record that lacks it.
    const json::Value missing = parsed("[1,\n {\"schema\":1}]");
    auto absent = stop_record.read((*missing.if_array())[1]);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().node(), &(*missing.if_array())[1]);
    EXPECT_EQ(absent.error().node()->location(), (json::Position{2, 2}));

    // A duplicate points at the second value; an unknown label at its value.
    const json::Value twice = parsed(R"({"kind":"ltc","device":"a","device":"b"})");
    auto dup = outputs.read(twice);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().node(), &(*twice.if_object())[2].value);
    const json::Value label = parsed(R"({"kind":"ltc","class":"x"})");
    auto unknown = outputs.read(label);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().node(), &(*label.if_object())[1].value);
}

}  // namespace
}  // namespace common::record
