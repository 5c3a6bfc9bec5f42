/*
 * Checks the list of sentences GatewayConfig::problems() returns, in wording and in order. Each
 * table row starts from usable(), which has no problems, changes it through its edit and may
 * supply BV_GATEWAY_TOKEN, which is put in place before problems() runs. Rows that need a bare or
 * paired configuration replace the usable one inside the edit. The expected sentences are built
 * from the constants and the two text helpers, so a changed wording is mostly corrected in one
 * place.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bv_gateway_runtime/config/model.hpp"
#include "config_test_support.hpp"

namespace bv_gateway_runtime {
namespace {

using Sentences = std::vector<std::string>;

// Written out here instead of taken from the library, so that a change of wording there makes a
// test fail.
const std::string kUrlRequired = "authority.url is required (or link the bridge via pairing)";
const std::string kUrlScheme = "authority.url must be a ws:// or wss:// endpoint";
const std::string kDisplayRequired = "authority.display_id is required";
const std::string kCredentialRequired =
    "a credential is required: link the bridge via pairing, or set authority.token / BV_GATEWAY_TOKEN";
const std::string kPlaneUrlEmpty = "bvtime.config_plane_url is empty \u2014 remove it to use the default";
const std::string kPlaneUrlScheme = "bvtime.config_plane_url must be an http:// or https:// endpoint";
const std::string kOneSource =
    "consume mode needs exactly one source: midi.midi_in (MTC) or audio.input_device (LTC)";

// The label names the later output and the key the device it shares: "outputs[1]" and "MIDI port
// 'A'" begin the sentence with "outputs[1]: MIDI port 'A' is already used".
std::string already_used(const std::string& label, const std::string& key) {
    return label + ": " + key +
           " is already used by another output \u2014 two legs on one device sum into a signal that decodes "
           "as "
           "neither";
}
// Here label is the rate as configured, quoted untrimmed: " 25" appears between the quotes with
// its space.
std::string not_a_rate(const std::string& key, const std::string& label) {
    return key + " '" + label + "' is not one of 24 | 25 | 29.97DF | 29.97NDF | 30";
}

// A generate configuration that can run, with no outputs.
GatewayConfig usable() {
    GatewayConfig config;
    // These three values answer the three sentences an empty configuration gets, so a row can
    // bring back one of them by spoiling one value.
    config.authority.url = "wss://authority.example/ws";
    config.authority.display_id = "stage-left";
    config.authority.token = "secret";
    return config;
}

// A missing port and an empty one differ: without a port the output counts as a virtual port,
// while an empty text is still a MIDI port named ''.
Output mtc(std::optional<std::string> port, std::optional<std::string> virtual_port = std::nullopt,
           std::optional<std::string> frame_rate = std::nullopt) {
    return Output{Output::Mtc{std::move(port), std::move(virtual_port), std::move(frame_rate)}};
}
// The device is never absent, only blank, and a blank one stands for the default audio device.
Output ltc(std::string device, std::optional<std::string> frame_rate = std::nullopt) {
    return Output{Output::Ltc{std::move(device), std::move(frame_rate), false}};
}

struct ProblemCase {
    std::string name;
    // Works in place on the usable configuration and may overwrite it whole.
    std::function<void(GatewayConfig&)> edit;
    std::optional<std::string> env_token;  // BV_GATEWAY_TOKEN; unset when none
    // An empty list means the configuration must have no problems.
    Sentences expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const ProblemCase& c, std::ostream* os) {
    *os << c.name;
}

class ProblemsTest : public testing::TestWithParam<ProblemCase> {};

TEST_P(ProblemsTest, ListsEverySentenceInOrder) {
    const auto& param = GetParam();
    // Held until the end of the test, as problems() takes the variable into account when it is
    // called.
    const test_support::ScopedEnv env("BV_GATEWAY_TOKEN", param.env_token);
    GatewayConfig config = usable();
    param.edit(config);
    EXPECT_EQ(config.problems(), param.expected);
}

// Drops the URL, display id and token of usable(); the device token alone is enough to run. It
// serves as an edit itself and as the first step of another one.
void paired_only(GatewayConfig& c) {
    c = GatewayConfig{};
    c.authority.device_token = "dev-token";
}

// Pairing lifts the need for a URL, a display id and a token. A token from the environment takes
// precedence over it: the URL and display id are required again, but no credential is, because
// that token is one.
const ProblemCase kProblemCases[] = {
    {"UsableWithNoOutputs", [](GatewayConfig&) {}, std::nullopt, {}},
    {"WsSchemeAccepted", [](GatewayConfig& c) { c.authority.url = "ws://10.0.0.2:9000"; }, std::nullopt, {}},
    {"NothingSetNotPaired",
     [](GatewayConfig& c) { c = GatewayConfig{}; },
     std::nullopt,
     {kUrlRequired, kDisplayRequired, kCredentialRequired}},
    {"BlankUrlAndDisplayIdUseUnicodeWhiteSpace",
     [](GatewayConfig& c) {
         // These white-space characters lie outside ASCII. A trim that knew only ASCII would leave
         // them standing, and the URL would get the scheme sentence instead of the "required" one.
         c.authority.url = " \u00a0\u3000";
         c.authority.display_id = "\t\u2003";
     },
     std::nullopt,
     {kUrlRequired, kDisplayRequired}},
    {"HttpsUrlNotPaired",
     [](GatewayConfig& c) { c.authority.url = "https://authority.example"; },
     std::nullopt,
     {kUrlScheme}},
    {"LeadingSpaceFailsTheScheme",
     [](GatewayConfig& c) { c.authority.url = " wss://authority.example"; },
     std::nullopt,
     {kUrlScheme}},
    {"SchemeIsCaseSensitive",
     [](GatewayConfig& c) { c.authority.url = "WSS://authority.example"; },
     std::nullopt,
     {kUrlScheme}},
    {"EmptyStaticTokenIsNoCredential",
     [](GatewayConfig& c) { c.authority.token = ""; },
     std::nullopt,
     {kCredentialRequired}},
    {"SpacesOnlyTokenIsACredential", [](GatewayConfig& c) { c.authority.token = "  "; }, std::nullopt, {}},
    {"EnvironmentTokenIsACredential", [](GatewayConfig& c) { c.authority.token.reset(); }, "from-env", {}},
    {"PairedNeedsNoUrlDisplayIdOrToken", paired_only, std::nullopt, {}},
    {"EnvironmentTokenUndoesPairing", paired_only, "from-env", {kUrlRequired, kDisplayRequired}},
    {"EmptyEnvironmentTokenCountsAsUnset", paired_only, "", {}},
    {"PairedWithHttpsUrl",
     [](GatewayConfig& c) {
         // Pairing makes the URL optional, but one that is given still has to pass the scheme
         // check.
         paired_only(c);
         c.authority.url = "https://edge.example";
     },
     std::nullopt,
     {kUrlScheme}},
    {"EmptyDeviceTokenIsNotPaired",
     [](GatewayConfig& c) {
         c = GatewayConfig{};
         c.authority.device_token = "";
     },
     std::nullopt,
     {kUrlRequired, kDisplayRequired, kCredentialRequired}},
    {"PlaneUrlBlank",
     [](GatewayConfig& c) { c.bvtime.config_plane_url = " "; },
     std::nullopt,
     {kPlaneUrlEmpty}},
    {"PlaneUrlFtpWhileServiceOff",
     [](GatewayConfig& c) {
         // Switching the service off does not switch off the check of its URL.
         c.bvtime.config_plane = false;
         c.bvtime.config_plane_url = "ftp://config.example";
     },
     std::nullopt,
     {kPlaneUrlScheme}},
    {"PlaneUrlTrimmedBeforeSchemeTest",
     [](GatewayConfig& c) { c.bvtime.config_plane_url = "  http://cfg.example "; },
     std::nullopt,
     {}},
    {"TwoMtcOnOnePort",
     [](GatewayConfig& c) {
         // The first output to use a device is not mentioned; the sentence goes to the later one.
         c.outputs = {mtc("A"), mtc("A")};
     },
     std::nullopt,
     {already_used("outputs[1]", "MIDI port 'A'")}},
    {"ThreeMtcOnOnePort",
     [](GatewayConfig& c) {
         // Every repeat gets a sentence of its own, so three outputs on one port give two.
         c.outputs = {mtc("A"), mtc("A"), mtc("A")};
     },
     std::nullopt,
     {already_used("outputs[1]", "MIDI port 'A'"), already_used("outputs[2]", "MIDI port 'A'")}},
    {"TwoDefaultVirtualPorts",
     [](GatewayConfig& c) {
         // Neither output names a port, so both fall to the same default virtual port.
         c.outputs = {mtc(std::nullopt), mtc(std::nullopt)};
     },
     std::nullopt,
     {already_used("outputs[1]", "virtual port 'Brenovalt TC'")}},
    {"NamedVirtualPortEqualToTheDefault",
     [](GatewayConfig& c) {
         c.outputs = {mtc(std::nullopt), mtc(std::nullopt, "Brenovalt TC")};
     },
     std::nullopt,
     {already_used("outputs[1]", "virtual port 'Brenovalt TC'")}},
    {"TwoBlankLtcDevices",
     [](GatewayConfig& c) {
         // Empty and blank names share one key, the default audio device.
         c.outputs = {ltc(""), ltc(" ")};
     },
     std::nullopt,
     {already_used("outputs[1]", "the default audio device")}},
    {"TwoLtcOnOneNamedDevice",
     [](GatewayConfig& c) {
         c.outputs = {ltc("Card"), ltc("Card")};
     },
     std::nullopt,
     {already_used("outputs[1]", "audio device 'Card'")}},
    {"DeviceNamesDifferingBySpacesAreDifferent",
     [](GatewayConfig& c) {
         // A name that is not blank is compared as written, so one trailing space makes another
         // device.
         c.outputs = {ltc("Card"), ltc("Card ")};
     },
     std::nullopt,
     {}},
    {"MidiPortAndAudioDeviceOfOneNameDoNotCollide",
     [](GatewayConfig& c) {
         // The keys carry the kind of device, so equal names of different kinds do not meet.
         c.outputs = {mtc("X"), ltc("X")};
     },
     std::nullopt,
     {}},
    {"PortAndVirtualPortTogether",
     [](GatewayConfig& c) { c.outputs = {mtc("A", "V")}; },
     std::nullopt,
     {"outputs[0]: port and virtual_port are mutually exclusive"}},
    {"EmptyPortAndVirtualPortTogetherKeyedByPort",
     [](GatewayConfig& c) {
         // When both ports are given, the output is keyed by its port, even an empty one, which is
         // why the second output collides with it.
         c.outputs = {mtc("", ""), mtc("")};
     },
     std::nullopt,
     {"outputs[0]: port and virtual_port are mutually exclusive",
      already_used("outputs[1]", "MIDI port ''")}},
    {"OneOutputGivesUpToThreeSentences",
     [](GatewayConfig& c) {
         // For one output the order is exclusive ports, repeated device, then rate.
         c.outputs = {mtc("A"), mtc("A", "V", "29.97df")};
     },
     std::nullopt,
     {"outputs[1]: port and virtual_port are mutually exclusive", already_used("outputs[1]", "MIDI port 'A'"),
      not_a_rate("outputs[1].frame_rate", "29.97df")}},
    {"LegacyKeysAreNumberedMtcFirst",
     [](GatewayConfig& c) {
         // The old sections count as outputs too. The midi section becomes outputs[0] and the
         // audio section outputs[1], whichever is set first.
         c.audio.output_device = "";
         c.audio.frame_rate = "23.976";
         c.midi.port = "Desk";
         c.midi.frame_rate = "x";
     },
     std::nullopt,
     {not_a_rate("outputs[0].frame_rate", "x"), not_a_rate("outputs[1].frame_rate", "23.976")}},
    {"ConsumeWithMidiIn",
     [](GatewayConfig& c) {
         c.mode = Mode::Consume;
         c.midi.midi_in = "House";
     },
     std::nullopt,
     {}},
    {"ConsumeWithBlankMidiIn",
     [](GatewayConfig& c) {
         // A blank midi_in is no source, which leaves consume mode with none.
         c.mode = Mode::Consume;
         c.midi.midi_in = "   ";
     },
     std::nullopt,
     {kOneSource}},
    {"ConsumeWithEmptyInputDevice",
     [](GatewayConfig& c) {
         // Unlike midi_in, an input device counts as a source as soon as it is present, even when
         // empty.
         c.mode = Mode::Consume;
         c.audio.input_device = "";
     },
     std::nullopt,
     {}},
    {"ConsumeWithBothSources",
     [](GatewayConfig& c) {
         c.mode = Mode::Consume;
         c.midi.midi_in = "House";
         c.audio.input_device = "Card";
     },
     std::nullopt,
     {kOneSource}},
    {"ConsumeSkipsTheDeviceRuleButChecksOutputRates",
     [](GatewayConfig& c) {
         // In generate mode this pair would also be reported for the shared port and for the
         // exclusive ports; in consume mode only the rate is.
         c.mode = Mode::Consume;
         c.midi.midi_in = "House";
         c.outputs = {mtc("A"), mtc("A", "B", "60")};
     },
     std::nullopt,
     {not_a_rate("outputs[1].frame_rate", "60")}},
    {"ConsumeRateIsNotTrimmed",
     [](GatewayConfig& c) { c.consume.frame_rate = " 25"; },
     std::nullopt,
     {not_a_rate("consume.frame_rate", " 25")}},
    {"ConsumeRateEmpty",
     [](GatewayConfig& c) { c.consume.frame_rate = ""; },
     std::nullopt,
     {not_a_rate("consume.frame_rate", "")}},
    {"ConsumeRateValid", [](GatewayConfig& c) { c.consume.frame_rate = "29.97NDF"; }, std::nullopt, {}},
    {"OutputRateIsTrimmedAndBlankMeans30",
     [](GatewayConfig& c) {
         // Output rates are trimmed before the comparison, so " 25" passes here although
         // consume.frame_rate refuses the same text.
         c.outputs = {mtc("A", std::nullopt, " 25"), ltc("L", " "), ltc("M", "29.97DF")};
     },
     std::nullopt,
     {}},
    {"OutputRateLowerCase",
     [](GatewayConfig& c) { c.outputs = {mtc("A", std::nullopt, "29.97df")}; },
     std::nullopt,
     {not_a_rate("outputs[0].frame_rate", "29.97df")}},
    {"EveryCheckInOrder",
     [](GatewayConfig& c) {
         // The consume rate is reported after the device rule and before the output rates. The
         // blank audio device is used once, so it adds nothing.
         c = GatewayConfig{};
         c.bvtime.config_plane_url = "";
         c.consume.frame_rate = "24fps";
         c.outputs = {mtc("A", "B", "25fps"), ltc("")};
     },
     std::nullopt,
     {kUrlRequired, kDisplayRequired, kCredentialRequired, kPlaneUrlEmpty,
      "outputs[0]: port and virtual_port are mutually exclusive", not_a_rate("consume.frame_rate", "24fps"),
      not_a_rate("outputs[0].frame_rate", "25fps")}},
};

// GoogleTest builds the test names from these, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Config, ProblemsTest, testing::ValuesIn(kProblemCases),
                         [](const testing::TestParamInfo<ProblemCase>& info) { return info.param.name; });

}  // namespace
}  // namespace bv_gateway_runtime
