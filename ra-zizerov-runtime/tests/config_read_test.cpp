// Reading the TOML form and the JSON form: the same rules, the same defaults
// and each form's own error texts.
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bv_gateway_runtime/config/json_form.hpp"
#include "bv_gateway_runtime/config/toml_form.hpp"
#include "common/json.hpp"
#include "common/json/nlohmann.hpp"
#include "config_test_support.hpp"

namespace bv_gateway_runtime {
namespace {

using config_test::everything_set;
using std::nullopt;

// A document that does not parse gets a prefix of its own, so a slip in a test document cannot be
// mistaken for an error from config::from_json.
common::Result<GatewayConfig> read_json_text(const std::string& text) {
    auto value = common::json::parse(text);
    if (!value) return common::Error("test document is not JSON: " + value.error().to_string());
    return config::from_json(*value);
}

// A read that succeeds gives a fixed text, so an error test compares and fails legibly instead of
// asking a good result for its error.
std::string error_of(const common::Result<GatewayConfig>& read) {
    return read.ok() ? std::string("(read without error)") : read.error().one_line();
}

// ---------------------------------------------------------------------------
// What reads, in both forms.

struct ReadCase {
    const char* name;
    // The same settings as the JSON text beside it, each in its own syntax.
    std::string toml;
    std::string json;
    std::function<void(GatewayConfig&)> expected;  // applied to the configuration made from nothing
};

// Without this GoogleTest would print the bytes of the struct when a case fails.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadTest : public testing::TestWithParam<ReadCase> {};

// The expected value starts as a default GatewayConfig, so an edit that does nothing claims that
// the document reads as pure defaults. Each read is asserted before it is dereferenced, and a
// mismatch prints the configuration in serialized form.
TEST_P(ReadTest, BothFormsReadTheSame) {
    const auto& param = GetParam();
    GatewayConfig expected;
    param.expected(expected);

    auto from_toml = config::from_toml(param.toml);
    ASSERT_TRUE(from_toml.ok()) << error_of(from_toml);
    EXPECT_EQ(*from_toml, expected) << from_toml->serialize().dump();

    auto from_json = read_json_text(param.json);
    ASSERT_TRUE(from_json.ok()) << error_of(from_json);
    EXPECT_EQ(*from_json, expected) << from_json->serialize().dump();
}

// Documents that go on inside the authority table, or at the top level.
const std::string kHead = "mode = \"generate\"\n[authority]\n";
// The authority is an inline table, so no header has been opened and "outputs = 5" after it is a
// key of the document. After kHead the same line would belong to the authority table.
const std::string kRoot = "mode = \"generate\"\nauthority = {}\n";
// Left without its last brace: a case appends either "}" or a comma, further members and the
// brace.
const std::string kJsonHead = R"({"mode":"generate","authority":{})";

// Reading checks form, not sense. Rates such as "23.976" and texts with outer spaces are kept as
// written, although problems() may object to them later. An empty text for an optional key stays
// present and is not turned into an absent one.
const ReadCase kReadCases[] = {
    {"OnlyModeAndEmptyAuthority", kHead, R"({"mode":"generate","authority":{}})", [](GatewayConfig&) {}},
    {"ConsumeMode", "mode = \"consume\"\nauthority = {}\n", R"({"mode":"consume","authority":{}})",
     [](GatewayConfig& c) { c.mode = Mode::Consume; }},
    {"AuthorityKeys",
     kHead +
         "url = \"wss://a\"\ntoken = \"\"\ndevice_token = \" d \"\ndisplay_id = \"D\"\nconnector_id = \"\"\n"
         "heartbeat_s = 0\n",
     R"({"mode":"generate","authority":{"url":"wss://a","token":"","device_token":" d ","display_id":"D",)"
     R"("connector_id":"","heartbeat_s":0}})",
     [](GatewayConfig& c) { c.authority = Authority{"wss://a", "", " d ", "D", "", 0}; }},
    {"UnknownKeysAtEveryLevelAreIgnored",
     "extra = [1, {a = 2}]\nmode = \"generate\"\n[authority]\ntoken_set = true\nToken = \"x\"\n"
     "[[outputs]]\nkind = \"mtc\"\ndevice = \"D\"\ndifferential = \"not even a boolean\"\n"
     "[[outputs]]\nkind = \"ltc\"\nport = 5\nvirtual_port = []\n[midi]\nchannel = 3\n[web]\nPort = 8080\n",
     R"({"extra":[1,{"a":2}],"mode":"generate","authority":{"token_set":true,"Token":"x"},)"
     R"("outputs":[{"kind":"mtc","device":"D","differential":"not even a boolean"},)"
     R"({"kind":"ltc","port":5,"virtual_port":[]}],"midi":{"channel":3},"web":{"Port":8080}})",
     [](GatewayConfig& c) {
         // A key of the other kind counts as unknown, so an mtc entry may carry a device or a
         // differential of the wrong type, and an ltc entry a numeric port. Key names are
         // case-sensitive: Token and Port set nothing.
         c.outputs = {Output{Output::Mtc{}}, Output{Output::Ltc{}}};
     }},
    {"KindAnywhereInTheEntry",
     kHead + "[[outputs]]\nport = \"A\"\nframe_rate = \" 25 \"\nkind = \"mtc\"\n"
             "[[outputs]]\nframe_rate = \"23.976\"\ndifferential = true\nkind = \"ltc\"\n",
     kJsonHead + R"(,"outputs":[{"port":"A","frame_rate":" 25 ","kind":"mtc"},)"
                 R"({"frame_rate":"23.976","differential":true,"kind":"ltc"}]})",
     [](GatewayConfig& c) {
         // The kind stands last in both entries, so the keys before it must be held back until the
         // reader knows which output they belong to. The ltc entry names no device and reads with
         // an empty one.
         c.outputs = {Output{Output::Mtc{"A", nullopt, " 25 "}}, Output{Output::Ltc{"", "23.976", true}}};
     }},
    {"InlineArrayOfTables",
     kRoot + "outputs = [{kind = \"ltc\", device = \"Card\"}, {virtual_port = \"\", kind = \"mtc\"}]\n",
     kJsonHead + R"(,"outputs":[{"kind":"ltc","device":"Card"},{"virtual_port":"","kind":"mtc"}]})",
     [](GatewayConfig& c) {
         // The inline form gives the same outputs as [[outputs]] headers would, in the order
         // written.
         c.outputs = {Output{Output::Ltc{"Card", nullopt, false}}, Output{Output::Mtc{nullopt, "", nullopt}}};
     }},
    {"EmptySectionsReadAsDefaults", kHead + "[midi]\n[audio]\n[bvtime]\n[consume]\n[web]\n",
     kJsonHead + R"(,"midi":{},"audio":{},"bvtime":{},"consume":{},"web":{}})", [](GatewayConfig&) {}},
    {"WebWithOnlyPort", kHead + "[web]\nport = 8080\n", kJsonHead + R"(,"web":{"port":8080}})",
     [](GatewayConfig& c) { c.web.port = 8080; }},
    {"PortLimits", kHead + "[web]\nport = 65535\nbind = \"\"\nenabled = false\n",
     kJsonHead + R"(,"web":{"port":65535,"bind":"","enabled":false}})",
     [](GatewayConfig& c) {
         // 65535 is the largest port a 16-bit field holds; the next case shows that 0 is accepted
         // at the other end.
         c.web = Web{false, "", 65535};
     }},
    {"PortZero", kRoot + "web.port = 0\n", kJsonHead + R"(,"web":{"port":0}})",
     [](GatewayConfig& c) { c.web.port = 0; }},
    {"EverySectionKey",
     kHead + "[midi]\nport = \"p\"\nvirtual_port = \"v\"\nframe_rate = \"24\"\nmidi_in = \" in \"\n"
             "[audio]\noutput_device = \"o\"\nframe_rate = \"\"\ninput_device = \"\"\ndifferential_output = "
             "true\n"
             "[bvtime]\nwt_url = \"https://wt\"\nws_url = \"wss://ws\"\nconfig_plane = "
             "false\nconfig_plane_url = \"\"\n"
             "skip_cert_verify = true\nmanual_clock = true\n"
             "[consume]\nmedia_id = \" clip-7 \"\ntimecode_offset_ms = 3600000\nframe_rate = \"29.97NDF\"\n",
     kJsonHead +
         R"(,"midi":{"port":"p","virtual_port":"v","frame_rate":"24","midi_in":" in "},)"
         R"("audio":{"output_device":"o","frame_rate":"","input_device":"","differential_output":true},)"
         R"("bvtime":{"wt_url":"https://wt","ws_url":"wss://ws","config_plane":false,"config_plane_url":"",)"
         R"("skip_cert_verify":true,"manual_clock":true},)"
         R"("consume":{"media_id":" clip-7 ","timecode_offset_ms":3600000,"frame_rate":"29.97NDF"}})",
     [](GatewayConfig& c) {
         // The initializers follow the declared order of the members, so adding or moving a field
         // in one of these types means changing these lines.
         c.midi = Midi{"p", "v", "24", " in "};
         c.audio = Audio{"o", "", "", true};
         c.bvtime = Bvtime{"https://wt", "wss://ws", false, "", true, true};
         c.consume = Consume{" clip-7 ", 3600000, "29.97NDF"};
     }},
    {"LargestTomlInteger",
     kHead + "heartbeat_s = 9223372036854775807\n[consume]\ntimecode_offset_ms = 9223372036854775807\n",
     kJsonHead.substr(0, kJsonHead.size() - 2) +
         R"({"heartbeat_s":9223372036854775807},"consume":{"timecode_offset_ms":9223372036854775807}})",
     [](GatewayConfig& c) {
         // 2^63 - 1, the top of TOML's signed range, in fields that are unsigned. To fill the
         // authority, the JSON text above cuts the two characters {} off the end of kJsonHead.
         c.authority.heartbeat_s = 9223372036854775807u;
         c.consume.timecode_offset_ms = 9223372036854775807u;
     }},
};

// The suffix of each test comes from its case name, which must therefore be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(Config, ReadTest, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                             return std::string(info.param.name);
                         });

// TOML has no null, so this concerns the JSON form alone. A null leaves an optional text unset,
// whereas authority.url, web.bind or a whole section refuses it, as kJsonErrorCases shows.
TEST(ConfigRead, JsonNullIsAbsentForOptionalTextsOnly) {
    auto read = read_json_text(
        R"({"mode":"generate","authority":{"token":null,"device_token":null},)"
        R"("outputs":[{"kind":"mtc","port":null,"virtual_port":null,"frame_rate":null},{"kind":"ltc","frame_rate":null}],)"
        R"("midi":{"port":null,"virtual_port":null,"frame_rate":null,"midi_in":null},)"
        R"("audio":{"output_device":null,"frame_rate":null,"input_device":null},)"
        R"("bvtime":{"wt_url":null,"ws_url":null,"config_plane_url":null},"consume":{"media_id":null,"frame_rate":null}})");
    ASSERT_TRUE(read.ok()) << error_of(read);
    GatewayConfig expected;
    // The outputs appear because their kind was given; their null members leave them at the
    // defaults.
    expected.outputs = {Output{Output::Mtc{}}, Output{Output::Ltc{}}};
    EXPECT_EQ(*read, expected);
}

// An integer the file cannot hold (TOML's are signed 64-bit) is refused when
// read, naming its field and the limit, so that a save never fails on it.
TEST(ConfigRead, JsonIntegersBeyondWhatTheFileHoldsAreRefused) {
    // Both fields are unsigned and 64 bits wide, so values from 2^63 to 2^64 - 1 would fit the
    // field but not the file.
    const std::pair<std::string, std::string> fields[] = {
        {"authority", "heartbeat_s"},
        {"consume", "timecode_offset_ms"},
    };
    for (const auto& [section, key] : fields) {
        SCOPED_TRACE(key);
        // For the authority section the document names that key twice, first empty and then with
        // the value. This works because the last of a repeated JSON key wins.
        const auto with_value = [&](const std::string& value) {
            return read_json_text(R"({"mode":"generate","authority":{},")" + section + R"(":{")" + key +
                                  R"(":)" + value + "}}");
        };
        auto largest = with_value("9223372036854775807");
        ASSERT_TRUE(largest.ok()) << error_of(largest);
        // Reading the largest value is not enough: it must also be possible to write it.
        EXPECT_TRUE(config::to_toml(*largest).ok());
        // The first value past the limit, 2^63, and the largest an unsigned 64-bit field can hold,
        // 2^64 - 1.
        for (const std::string value : {"9223372036854775808", "18446744073709551615"}) {
            EXPECT_EQ(
                error_of(with_value(value)),
                section + "." + key + ": invalid value: integer `" + value +
                    "`, expected at most 9223372036854775807, the largest the configuration file holds");
        }
    }
}

// The reader presents a date-time as a map. Where a section is expected it therefore passes as a
// table without known keys, giving the defaults, and where a text is expected the error speaks of
// a map.
TEST(ConfigRead, TomlDateTimeIsNoTextButReadsAsADefaultSection) {
    auto as_section = config::from_toml(kRoot + "web = 1979-05-27T07:32:00Z\n");
    ASSERT_TRUE(as_section.ok()) << error_of(as_section);
    EXPECT_EQ(as_section->web, Web{});

    auto as_text = config::from_toml(kHead + "url = 1979-05-27\n");
    EXPECT_EQ(error_of(as_text),
              "TOML parse error at line 3, column 7\n"
              "  |\n"
              "3 | url = 1979-05-27\n"
              "  |       ^^^^^^^^^^\n"
              "invalid type: map, expected a string");
}

// A section may also be given as the array of its values in declared order:
// missing trailing values take their defaults, and values beyond the last key
// are left unread in TOML but refused in JSON.
TEST(ConfigRead, SectionsAsArraysOfTheirValues) {
    // The single value sets enabled, and bind and port keep their defaults. For consume the two
    // values fill media_id and timecode_offset_ms, and frame_rate stays unset.
    auto short_form = config::from_toml(kRoot + "web = [false]\nconsume = [\"clip\", 5]\n");
    ASSERT_TRUE(short_form.ok()) << error_of(short_form);
    EXPECT_EQ(short_form->web, (Web{false, "127.0.0.1", 9130}));
    EXPECT_EQ(short_form->consume, (Consume{"clip", 5, nullopt}));

    // The three declared values are taken; the text and the table after them are skipped whatever
    // their type.
    auto long_form = config::from_toml(kRoot + "web = [false, \"::1\", 8080, \"extra\", {}]\n");
    ASSERT_TRUE(long_form.ok()) << error_of(long_form);
    EXPECT_EQ(long_form->web, (Web{false, "::1", 8080}));

    // The length in the message is that of the whole array, 4, and not the number of surplus
    // values.
    EXPECT_EQ(error_of(read_json_text(kJsonHead + R"(,"web":[false,"::1",8080,"extra"]})")),
              "web: invalid length 4, expected fewer elements in array");
}

// ---------------------------------------------------------------------------
// TOML errors: the message under the place of the fault.

struct TomlErrorCase {
    const char* name;
    std::string document;
    // The complete text: a layout built by at(), or the bare message for a missing top-level
    // field, which has no place in the document to point to.
    std::string expected;
};

void PrintTo(const TomlErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class TomlErrorTest : public testing::TestWithParam<TomlErrorCase> {};

// The whole text is compared, so a wrong line, column or caret count fails as surely as a wrong
// message.
TEST_P(TomlErrorTest, ReportsTheFirstFaultInDocumentOrder) {
    EXPECT_EQ(error_of(config::from_toml(GetParam().document)), GetParam().expected);
}

std::string at(int line, int column, const std::string& text, int carets, const std::string& message) {
    const std::string gutter(std::to_string(line).size() + 1, ' ');
    return "TOML parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + "\n" +
           gutter + "|\n" + std::to_string(line) + " | " + text + "\n" + gutter + "|" +
           std::string(static_cast<size_t>(column), ' ') + std::string(static_cast<size_t>(carets), '^') +
           "\n" + message;
}

// Carets cover the value as written, quotes included: "Generate" gets ten. A missing kind has no
// value, so the [[outputs]] header is marked with its 11 characters. Columns count characters, not
// bytes: the two accented letters take two bytes each, yet the 5 after them is at column 40, not
// 42. With CR LF line ends the CR is not quoted. When two values are wrong, the one written first
// is reported, so port comes before enabled here.
const TomlErrorCase kTomlErrorCases[] = {
    {"EmptyDocument", "", "missing field `mode`"},
    {"NoModeNoAuthority", "[web]\n", "missing field `mode`"},
    {"NoAuthority", "mode = \"generate\"\n", "missing field `authority`"},
    {"ModeCapitalised", "mode = \"Generate\"\n[authority]\n",
     at(1, 8, "mode = \"Generate\"", 10, "unknown variant `Generate`, expected `generate` or `consume`")},
    {"ModeNotAText", "mode = 5\n[authority]\n", at(1, 8, "mode = 5", 1, "wanted string or table")},
    {"ModeDateTime", "mode = 1979-05-27\n[authority]\n",
     at(1, 8, "mode = 1979-05-27", 10, "wanted string or table")},
    {"AuthorityNotATable", "mode = \"consume\"\nauthority = \"x\"\n",
     at(2, 13, "authority = \"x\"", 3, "invalid type: string \"x\", expected struct Authority")},
    {"UrlNotAText", kHead + "url = 5\n",
     at(3, 7, "url = 5", 1, "invalid type: integer `5`, expected a string")},
    {"HeartbeatNegative", kHead + "heartbeat_s = -1\n",
     at(3, 15, "heartbeat_s = -1", 2, "invalid value: integer `-1`, expected u64")},
    {"HeartbeatFloat", kHead + "heartbeat_s = 1.5\n",
     at(3, 15, "heartbeat_s = 1.5", 3, "invalid type: floating point `1.5`, expected u64")},
    {"HeartbeatWholeFloat", kHead + "heartbeat_s = 10.0\n",
     at(3, 15, "heartbeat_s = 10.0", 4, "invalid type: floating point `10.0`, expected u64")},
    {"OutputsNotAList", kRoot + "outputs = 5\n",
     at(3, 11, "outputs = 5", 1, "invalid type: integer `5`, expected a sequence")},
    {"OutputEntryNotATable", "outputs = [1]\n" + kHead,
     at(1, 12, "outputs = [1]", 1, "invalid type: integer `1`, expected internally tagged enum Output")},
    {"OutputWithoutKind", kHead + "[[outputs]]\nport = \"A\"\n",
     at(3, 1, "[[outputs]]", 11, "missing field `kind`")},
    {"OutputKindUnknown", kHead + "[[outputs]]\nkind = \"mtc\"\n[[outputs]]\nkind = \"artnet\"\n",
     at(6, 8, "kind = \"artnet\"", 8, "unknown variant `artnet`, expected `mtc` or `ltc`")},
    {"OutputKindCapitalised", kRoot + "outputs = [{kind = \"MTC\"}]\n",
     at(3, 20, "outputs = [{kind = \"MTC\"}]", 5, "unknown variant `MTC`, expected `mtc` or `ltc`")},
    {"OutputKindNotAText", kHead + "[[outputs]]\nkind = true\n",
     at(4, 8, "kind = true", 4, "invalid type: boolean `true`, expected variant identifier")},
    {"DifferentialNotABoolean", kHead + "[[outputs]]\nkind = \"ltc\"\ndifferential = 1\n",
     at(5, 16, "differential = 1", 1, "invalid type: integer `1`, expected a boolean")},
    {"DeviceNotAText", kHead + "[[outputs]]\ndevice = [\"x\"]\nkind = \"ltc\"\n",
     at(4, 10, "device = [\"x\"]", 5, "invalid type: sequence, expected a string")},
    {"SectionAsText", kRoot + "midi = \"Desk\"\n",
     at(3, 8, "midi = \"Desk\"", 6, "invalid type: string \"Desk\", expected struct Midi")},
    {"PortTooLarge", kHead + "[web]\nport = 65536\n",
     at(4, 8, "port = 65536", 5, "invalid value: integer `65536`, expected u16")},
    {"PortNegative", kHead + "[web]\nport = -1\n",
     at(4, 8, "port = -1", 2, "invalid value: integer `-1`, expected u16")},
    {"PortText", kHead + "[web]\nport = \"x\"\n",
     at(4, 8, "port = \"x\"", 3, "invalid type: string \"x\", expected u16")},
    {"EnabledText", kHead + "[web]\nenabled = \"false\"\n",
     at(4, 11, "enabled = \"false\"", 7, "invalid type: string \"false\", expected a boolean")},
    {"OffsetNegative", kHead + "[consume]\ntimecode_offset_ms = -1\n",
     at(4, 22, "timecode_offset_ms = -1", 2, "invalid value: integer `-1`, expected u64")},
    {"OffsetFloat", kHead + "[consume]\ntimecode_offset_ms = 1.5\n",
     at(4, 22, "timecode_offset_ms = 1.5", 3, "invalid type: floating point `1.5`, expected u64")},
    {"FirstOfTwoInDocumentOrder",
     kHead + "[web]\nport = \"x\"\nenabled = \"y\"\n[audio]\ndifferential_output = 1\n",
     at(4, 8, "port = \"x\"", 3, "invalid type: string \"x\", expected u16")},
    {"FirstOfTwoAcrossSections", kHead + "[web]\nenabled = 1\n[audio]\ndifferential_output = 1\n",
     at(4, 11, "enabled = 1", 1, "invalid type: integer `1`, expected a boolean")},
    {"ColumnCountsCharacters",
     "mode = \"generate\"\nauthority = { display_id = \"\u00e9\u00e9\", url = 5 }\n",
     at(2, 40, "authority = { display_id = \"\u00e9\u00e9\", url = 5 }", 1,
        "invalid type: integer `5`, expected a string")},
    {"TextDescribedWithEscapes", kHead + "url = 'a\"b'\nheartbeat_s = \"q\\\"\"\n",
     at(4, 15, "heartbeat_s = \"q\\\"\"", 5, "invalid type: string \"q\\\"\", expected u64")},
    {"CrLfLineEnds", "mode = \"generate\"\r\n[authority]\r\nurl = 5\r\n",
     at(3, 7, "url = 5", 1, "invalid type: integer `5`, expected a string")},
};

INSTANTIATE_TEST_SUITE_P(Config, TomlErrorTest, testing::ValuesIn(kTomlErrorCases),
                         [](const testing::TestParamInfo<TomlErrorCase>& info) {
                             // The case name is a plain character pointer, while GoogleTest
                             // expects the generator to return a std::string.
                             return std::string(info.param.name);
                         });

// Here the fault lies in the grammar, so the column and the message are left open. The frame of
// the excerpt is still checked, down to the trailing space of the quoted line.
TEST(ConfigRead, TomlSyntaxErrorUsesTheSameLayout) {
    const std::string text = error_of(config::from_toml("mode = \"generate\"\n[authority]\nurl = \n"));
    EXPECT_TRUE(text.starts_with("TOML parse error at line 3, column ")) << text;
    EXPECT_NE(text.find("\n  |\n3 | url = \n  |"), std::string::npos) << text;

    // A repeated key is an error in TOML and is placed at the second occurrence, while the JSON
    // form takes the last value.
    const std::string duplicate = error_of(config::from_toml("mode = \"generate\"\nmode = \"consume\"\n"));
    EXPECT_TRUE(duplicate.starts_with("TOML parse error at line 2, column ")) << duplicate;
}

// A machine-written line may be megabytes long. The excerpt quotes a window
// of it around the place, marked "…" where it was cut, with the caret
// still under the place; an overlong message keeps its start and its end.
TEST(ConfigRead, TomlErrorQuotesAWindowOfALongLine) {
    // Wide enough that quoting the whole line, or the whole value in the message, breaks the size
    // limit checked below.
    const std::string wide(1'000'000, 'x');
    struct Case {
        const char* name;
        std::string document;
        char at_caret;  // the character the caret points at
        // Whether the excerpt must begin with the mark of a cut; cut_after is the same for its
        // end.
        bool cut_before;
        bool cut_after;
        std::string message_end;
    };
    // The fault sits in the middle, near the start and at the end of a long line, so the window is
    // cut on both sides, on the right and on the left. In the last case the value itself is a
    // megabyte wide: the caret points at its opening quote, and the message has to be shortened
    // too.
    const std::vector<Case> cases = {
        {"in the middle",
         "mode = \"generate\"\nauthority = { connector_id = \"" + wide + "\", url = 5, display_id = \"" +
             wide + "\" }\n",
         '5', true, true, "invalid type: integer `5`, expected a string"},
        {"near the start", "mode = \"generate\"\nauthority = { url = 5, connector_id = \"" + wide + "\" }\n",
         '5', false, true, "invalid type: integer `5`, expected a string"},
        {"syntax error at the end",
         "mode = \"generate\"\nauthority = { connector_id = \"" + wide + "\", url = }\n", '}', true, false,
         ""},
        {"a value a megabyte wide", "mode = \"" + wide + "\"\nauthority = {}\n", '"', false, true,
         "`, expected `generate` or `consume`"},
    };
    // Splits UTF-8 text into characters, so that an index means a column. A byte of the form
    // 10xxxxxx continues the character before it and any other byte starts a new one: C3 A9 35
    // gives two elements. The text must begin at a character boundary, since back() needs an
    // element to append to.
    const auto code_points = [](std::string_view text) {
        std::vector<std::string> points;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) points.emplace_back();
            points.back() += text[i];
        }
        return points;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = error_of(config::from_toml(c.document));
        // The documents hold at least a million bytes, so the limit can only be met if the excerpt
        // and the message are both cut. A failure prints just the first 600 bytes.
        ASSERT_LT(text.size(), 2000U) << text.substr(0, 600);
        std::vector<std::string> lines;
        // Splits the text at its line ends. When no further newline is found, min() turns npos
        // into the length of the text; start then becomes one more than that, which ends the loop
        // after the last line.
        for (std::size_t start = 0; start <= text.size();) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        // Heading, empty gutter line, excerpt, caret line and message, in that order; the indices
        // below rely on it.
        ASSERT_EQ(lines.size(), 5U) << text;
        EXPECT_TRUE(lines[0].starts_with("TOML parse error at line ")) << lines[0];
        const auto excerpt = code_points(lines[2]);
        const auto carets = code_points(lines[3]);
        // A byte offset, used below as an index into the characters of the excerpt. The two agree
        // because what stands before the caret is plain ASCII.
        const std::size_t caret = lines[3].find('^');
        ASSERT_NE(caret, std::string::npos) << text;
        // Guards the index on the next check against a caret that stands beyond the end of the
        // excerpt.
        ASSERT_LT(caret, excerpt.size()) << text;
        EXPECT_EQ(excerpt[caret], std::string(1, c.at_caret)) << text;
        // " | " is three bytes long, so a mark at the very start of the quoted text lies exactly 3
        // past it. If only the end was cut, find() returns that later mark, the positions differ
        // and the result is false, as it should be.
        EXPECT_EQ(lines[2].find("\u2026") == lines[2].find(" | ") + 3, c.cut_before) << text;
        EXPECT_EQ(lines[2].ends_with("\u2026"), c.cut_after) << text;
        // The underlining must end with the excerpt, even for a value that runs on far past the
        // window.
        EXPECT_LE(carets.size(), excerpt.size()) << text;
        EXPECT_TRUE(lines[4].ends_with(c.message_end)) << lines[4];
    }
}

// Reading takes time in proportion to the document, however many values
// share a line (a machine-written file may hold a long array or inline table
// on one line). The bound leaves ample room for a slow, loaded machine and a
// sanitizer build; a reader that walks the line again for every value takes
// over a minute here.
TEST(ConfigRead, ManyValuesOnOneLineReadInTimeProportionalToTheDocument) {
    std::string array = "mode = \"generate\"\nauthority = {}\nv = [0";
    for (int i = 1; i < 200'000; ++i)
        array += ",0";
    array += "]\n";
    // The accented letter makes characters and bytes differ in number, so a column on this line
    // cannot be had by subtracting byte offsets.
    std::string table = "mode = \"generate\"\nauthority = {}\nt = {k0 = \"\u00e9\"";
    for (int i = 1; i < 100'000; ++i)
        table += ", k" + std::to_string(i) + " = \"\u00e9\"";
    table += "}\n";
    for (const std::string* document : {&array, &table}) {
        // The steady clock is used because an adjustment of the system time must not disturb the
        // measurement.
        const auto start = std::chrono::steady_clock::now();
        const auto read = config::from_toml(*document);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_TRUE(read.ok()) << error_of(read).substr(0, 300);
        EXPECT_LT(took, std::chrono::seconds(30)) << document->size() << " bytes";
        // Printed on success as well, so a slowdown is visible in the test log long before it
        // reaches the bound.
        std::cout << document->size() << " bytes read in " << took.count() << " ms\n";
    }
}

// ---------------------------------------------------------------------------
// Nesting: a TOML document nests tables and arrays at most as deep as a JSON
// body may, and deeper ones fail with the place, however deep they go.

std::string dotted(std::size_t parts) {
    // dotted(3) is "a.a.a". Part k starts at column 2k - 1 and the dot after it is at column 2k,
    // which is where the columns in the nesting test come from. The count must be at least 1,
    // since the first part is written regardless.
    std::string key = "a";
    for (std::size_t i = 1; i < parts; ++i)
        key += ".a";
    return key;
}

// Keeps the text in order, so repeated("[{", 2) is "[{[{"; a count of zero gives an empty string.
std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// Pairs documents that just fit with ones a single level deeper, for every way of nesting, so that
// both a limit one too low and one too high fail a row. The very deep keys must end in the same
// error at the same place and not exhaust the stack.
TEST(ConfigRead, TomlNestingDeeperThanJsonFailsWithItsPlace) {
    // Documents and columns are computed from this value, but the message at the end of the test
    // spells out 127, so a change of the limit means changing that text as well.
    constexpr std::size_t max = common::json::max_depth;
    using Place = std::pair<std::size_t, std::size_t>;  // line, column
    // What a document needs to read at all, so that one within the bound reads.
    const std::string usable = "mode = \"generate\"\nauthority = {}\n";
    struct Case {
        const char* name;
        std::string document;
        // Where the error must point; nullopt means the document has to read without error.
        std::optional<Place> too_deep_at;
    };
    // Dots, brackets and braces in strings and comments are no nesting.
    const std::string strings_and_comments = "mode = \"generate\" # " + repeated("[{.", 300) + "\n" +  //
                                             "\"" + dotted(300) + "\" = '" + repeated("[{", 300) + "'\n" +
                                             "'" + dotted(300) + ".b' = \"\\\"" + repeated("[", 300) +
                                             "\"\n" + "x = \"\"\"\n" + repeated("[a.b]\n", 300) +
                                             "\\\"\"\"\"\n" + "y = '''\n" + repeated("{[.", 300) + "''''\n" +
                                             "[authority]\nurl = \"wss://authority.example.com/a.b.c\"\n";
    // The last part of a dotted key holds the value and opens no table, so max parts make max
    // levels with the document itself, and one part more fails at the dot in column 2 * max. In a
    // header the last part is a table too, so it has room for one part fewer. "x = " fills four
    // columns: inline table k opens at column 5k, as "{a = " is five wide, and inline array k at
    // column 4 + k.
    const std::vector<Case> cases = {
        // The document's own table is the first level.
        {"dotted key at the bound", usable + dotted(max) + " = 1\n", nullopt},
        {"dotted key one over", dotted(max + 1) + " = 1\n", Place{1, 2 * max}},
        {"dotted key 50,000 parts deep", dotted(50'000) + " = 1\n", Place{1, 2 * max}},
        {"table header at the bound", usable + "[" + dotted(max - 1) + "]\nx = 1\n", nullopt},
        {"table header one over", "[" + dotted(max) + "]\nx = 1\n", Place{1, 2 * max}},
        {"table header 9,000 parts deep", "mode = \"generate\"\n\n[" + dotted(9'000) + "]\n",
         Place{3, 2 * max}},
        // An array of tables is two levels: the array and its table.
        {"array of tables at the bound", usable + "[[" + dotted(max - 2) + "]]\n", nullopt},
        {"array of tables one over", "[[" + dotted(max - 1) + "]]\n", Place{1, 2 * max}},
        // A header through an array of tables names a table in its last table.
        {"header through an array of tables at the bound", usable + "[[a]]\n[" + dotted(max - 2) + "]\n",
         nullopt},
        {"header through an array of tables one over", "[[a]]\n[" + dotted(max - 1) + "]\n",
         Place{2, 2 * max - 2}},
        // A key spelt with an escape is the same key to the reader, though
        // not to the check before it; the reader's own bound still holds.
        {"header through an escaped array of tables, one over",
         "[[\"\\u0061\"]]\n[" + dotted(max - 1) + "]\n", Place{2, 1}},
        {"key under a header, one over", "[" + dotted(100) + "]\n" + dotted(max - 100 + 1) + " = 1\n",
         Place{2, 2 * (max - 100)}},
        {"inline tables at the bound",
         usable + "x = " + repeated("{a = ", max - 1) + "1" + repeated("}", max - 1) + "\n", nullopt},
        {"inline tables one over", "x = " + repeated("{a = ", max) + "1" + repeated("}", max) + "\n",
         Place{1, 5 * max}},
        {"inline arrays at the bound",
         usable + "x = " + repeated("[", max - 1) + "1" + repeated("]", max - 1) + "\n", nullopt},
        {"inline arrays one over", "x = " + repeated("[", max) + "1" + repeated("]", max) + "\n",
         Place{1, 4 + max}},
        {"inline arrays over on a later line",
         "x = [\n  1,\n" + repeated("  [\n", max - 1) + "1" + repeated("]", max) + "\n",
         Place{2 + max - 1, 3}},
        {"strings and comments", strings_and_comments, nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = config::from_toml(c.document);
        // Documents within the bound need only read without error; their content is unknown keys
        // for the most part and is not compared.
        if (!c.too_deep_at) {
            EXPECT_TRUE(read.ok()) << error_of(read).substr(0, 300);
            continue;
        }
        const std::string text = error_of(read);
        // The newline after the column belongs to the comparison: without it, an expected column
        // 25 would also match 254.
        EXPECT_TRUE(text.starts_with("TOML parse error at line " + std::to_string(c.too_deep_at->first) +
                                     ", column " + std::to_string(c.too_deep_at->second) + "\n"))
            << text.substr(0, 60);
        // The text starts at a line break, so this is the entire message and not just its tail.
        EXPECT_TRUE(text.ends_with("\ntables and arrays nest deeper than 127 levels")) << text.substr(0, 60);
    }
}

// ---------------------------------------------------------------------------
// JSON errors: the message alone.

struct JsonErrorCase {
    const char* name;
    std::string document;
    // The path of the field, a colon and the message, as in "web.port: ...". A fault in the body
    // itself, or a missing top-level field, has no path in front.
    std::string expected;
};

void PrintTo(const JsonErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonErrorTest : public testing::TestWithParam<JsonErrorCase> {};

// JSON errors carry no line, column or excerpt, so the path is what tells the reader where to
// look.
TEST_P(JsonErrorTest, ReportsTheMessage) {
    EXPECT_EQ(error_of(read_json_text(GetParam().document)), GetParam().expected);
}

// The members come without outer braces and must not be empty, because a comma is put before them:
// "web":{"port":1e3} becomes {"mode":"generate","authority":{},"web":{"port":1e3}}.
std::string with_authority(const std::string& members) {
    return kJsonHead + "," + members + "}";
}

// Faults are reported in sorted key order, not in the order written: enabled comes before port and
// audio before web, although the documents have them the other way round. The TOML form reports
// port first for the same pair. A number with a decimal point or an exponent is a floating point
// value even when it is whole, so 1e3 is described as 1000.0 and refused for a port.
const JsonErrorCase kJsonErrorCases[] = {
    {"BodyIsText", R"("x")", "invalid type: string \"x\", expected struct GatewayConfig"},
    {"BodyIsNull", "null", "invalid type: null, expected struct GatewayConfig"},
    {"BodyIsNumber", "5", "invalid type: integer `5`, expected struct GatewayConfig"},
    {"BodyIsBoolean", "true", "invalid type: boolean `true`, expected struct GatewayConfig"},
    {"EmptyObject", "{}", "missing field `mode`"},
    {"NoAuthority", R"({"mode":"generate"})", "missing field `authority`"},
    {"ModeNotAText", R"({"mode":5,"authority":{}})",
     "mode: invalid type: integer `5`, expected string or map"},
    {"ModeNull", R"({"mode":null,"authority":{}})", "mode: invalid type: null, expected string or map"},
    {"ModeCapitalised", R"({"mode":"Consume","authority":{}})",
     "mode: unknown variant `Consume`, expected `generate` or `consume`"},
    {"AuthorityNull", R"({"mode":"generate","authority":null})",
     "authority: invalid type: null, expected struct Authority"},
    {"UrlNull", R"({"mode":"generate","authority":{"url":null}})",
     "authority.url: invalid type: null, expected a string"},
    {"HeartbeatNegative", R"({"mode":"generate","authority":{"heartbeat_s":-1}})",
     "authority.heartbeat_s: invalid value: integer `-1`, expected u64"},
    {"OutputsNull", with_authority(R"("outputs":null)"), "outputs: invalid type: null, expected a sequence"},
    {"OutputsObject", with_authority(R"("outputs":{})"), "outputs: invalid type: map, expected a sequence"},
    {"OutputEntryText", with_authority(R"("outputs":["mtc"])"),
     "outputs[0]: invalid type: string \"mtc\", expected internally tagged enum Output"},
    {"OutputWithoutKind", with_authority(R"("outputs":[{"device":"x"}])"),
     "outputs[0]: missing field `kind`"},
    {"OutputKindNull", with_authority(R"("outputs":[{"kind":null}])"),
     "outputs[0].kind: invalid type: null, expected variant identifier"},
    {"OutputKindUnknown", with_authority(R"("outputs":[{"kind":"mtc"},{"kind":"artnet"}])"),
     "outputs[1].kind: unknown variant `artnet`, expected `mtc` or `ltc`"},
    {"DeviceNull", with_authority(R"("outputs":[{"kind":"ltc","device":null}])"),
     "outputs[0].device: invalid type: null, expected a string"},
    {"DifferentialNull", with_authority(R"("outputs":[{"kind":"ltc","differential":null}])"),
     "outputs[0].differential: invalid type: null, expected a boolean"},
    {"SectionNull", with_authority(R"("bvtime":null)"), "bvtime: invalid type: null, expected struct Bvtime"},
    {"SectionText", with_authority(R"("midi":"Desk")"),
     "midi: invalid type: string \"Desk\", expected struct Midi"},
    {"EnabledNull", with_authority(R"("web":{"enabled":null})"),
     "web.enabled: invalid type: null, expected a boolean"},
    {"BindNull", with_authority(R"("web":{"bind":null})"), "web.bind: invalid type: null, expected a string"},
    {"PortWithDecimalPoint", with_authority(R"("web":{"port":9130.0})"),
     "web.port: invalid type: floating point `9130.0`, expected u16"},
    {"PortWithExponent", with_authority(R"("web":{"port":1e3})"),
     "web.port: invalid type: floating point `1000.0`, expected u16"},
    {"PortTooLarge", with_authority(R"("web":{"port":65536})"),
     "web.port: invalid value: integer `65536`, expected u16"},
    {"OffsetFloat", with_authority(R"("consume":{"timecode_offset_ms":1.5})"),
     "consume.timecode_offset_ms: invalid type: floating point `1.5`, expected u64"},
    {"OffsetNegative", with_authority(R"("consume":{"timecode_offset_ms":-1})"),
     "consume.timecode_offset_ms: invalid value: integer `-1`, expected u64"},
    {"FirstOfTwoInKeyOrder", with_authority(R"("web":{"port":"x","enabled":"y"})"),
     "web.enabled: invalid type: string \"y\", expected a boolean"},
    {"FirstOfTwoAcrossSectionsInKeyOrder",
     with_authority(R"("web":{"enabled":1},"audio":{"differential_output":"x"})"),
     "audio.differential_output: invalid type: string \"x\", expected a boolean"},
    {"PositionalFormTooShort", R"(["generate"])",
     "invalid length 1, expected struct GatewayConfig with 8 elements"},
};

// The names are checked for uniqueness within this suite, so a name such as PortTooLarge may also
// appear in the TOML table.
INSTANTIATE_TEST_SUITE_P(Config, JsonErrorTest, testing::ValuesIn(kJsonErrorCases),
                         [](const testing::TestParamInfo<JsonErrorCase>& info) {
                             return std::string(info.param.name);
                         });

// Holds at the top level and inside a section alike: mode ends as generate and the URL as "b".
TEST(ConfigRead, JsonLastOfARepeatedKeyWins) {
    auto read = read_json_text(R"({"mode":"consume","mode":"generate","authority":{"url":"a","url":"b"}})");
    ASSERT_TRUE(read.ok()) << error_of(read);
    EXPECT_EQ(read->mode, Mode::Generate);
    EXPECT_EQ(read->authority.url, "b");
}

// ---------------------------------------------------------------------------
// Writing and reading back.

TEST(ConfigRoundTrip, WrittenConfigurationsReadBackEqual) {
    // The optional fields stay unset here, so the written text must leave them out in a way that
    // reads back as absent and not as empty.
    GatewayConfig absent_everywhere;
    absent_everywhere.web.port = 65535;
    // Takes each configuration through both forms, TOML text and JSON value, and compares the
    // result with the original.
    for (const GatewayConfig& config : {everything_set(), absent_everywhere}) {
        // Writing can fail, for instance on an integer beyond TOML's range, so the result is
        // checked before it is used.
        auto text = config::to_toml(config);
        ASSERT_TRUE(text.ok());
        auto from_toml = config::from_toml(*text);
        ASSERT_TRUE(from_toml.ok()) << error_of(from_toml) << "\n" << *text;
        EXPECT_EQ(*from_toml, config) << *text;

        // serialize() yields an nlohmann value while from_json takes the project's own JSON type,
        // so it is converted in between. No JSON text is involved in this direction.
        auto from_json = config::from_json(common::json::from_nlohmann(config.serialize()));
        ASSERT_TRUE(from_json.ok()) << error_of(from_json);
        EXPECT_EQ(*from_json, config);
    }
}

}  // namespace
}  // namespace bv_gateway_runtime
