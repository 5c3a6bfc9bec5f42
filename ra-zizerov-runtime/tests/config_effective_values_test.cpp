/*
 * Builds configurations in memory and checks the values the runtime works with once defaults, the
 * environment and older keys are taken into account. Most tests fill fields directly, call one
 * resolving method and compare its result, so no file is read or parsed here. The stored fields
 * keep the text as configured, and trimming or falling back happens in the resolving methods. The
 * last three tests follow the older midi and audio keys into the outputs list, first as a computed
 * view and then through normalize, which rewrites the configuration itself.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bv_gateway_runtime/config/model.hpp"
#include "config_test_support.hpp"

namespace bv_gateway_runtime {
namespace {

using std::nullopt;
using OptText = std::optional<std::string>;

// Optional settings start as nullopt rather than as an empty string, because the two differ for
// some keys: an empty midi port or audio output device still describes an output.
TEST(ConfigDefaults, ConfigurationMadeFromNothing) {
    const GatewayConfig config;
    EXPECT_EQ(config.mode, Mode::Generate);
    EXPECT_EQ(config.authority.url, "");
    EXPECT_EQ(config.authority.token, nullopt);
    EXPECT_EQ(config.authority.device_token, nullopt);
    EXPECT_EQ(config.authority.display_id, "");
    EXPECT_EQ(config.authority.connector_id, "ra-zizerov");
    EXPECT_EQ(config.authority.heartbeat_s, 10u);
    EXPECT_TRUE(config.outputs.empty());
    EXPECT_EQ(config.midi, (Midi{nullopt, nullopt, nullopt, nullopt}));
    EXPECT_EQ(config.audio, (Audio{nullopt, nullopt, nullopt, false}));
    EXPECT_EQ(config.bvtime, (Bvtime{nullopt, nullopt, true, nullopt, false, false}));
    EXPECT_EQ(config.consume, (Consume{nullopt, 0, nullopt}));
    EXPECT_EQ(config.web, (Web{true, "127.0.0.1", 9130}));
}

// One row of the credential table: three possible sources, then what resolve_token and provisioned
// must answer for them.
struct TokenCase {
    const char* name;
    std::optional<std::string> env;  // BV_GATEWAY_TOKEN; unset when none
    OptText token;
    OptText device_token;
    OptText resolved;
    bool provisioned;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << c.name;
}

class TokenTest : public testing::TestWithParam<TokenCase> {};

// A non-empty environment value comes first, then a non-empty file token. The device token is not
// returned by resolve_token; it makes provisioned true, and only while neither of the other two
// yields a credential.
TEST_P(TokenTest, ResolvesTheCredential) {
    const auto& param = GetParam();
    // Must outlive both checks below, since the variable has to hold the row's value while the
    // methods run.
    const test_support::ScopedEnv env("BV_GATEWAY_TOKEN", param.env);
    GatewayConfig config;
    config.authority.token = param.token;
    config.authority.device_token = param.device_token;
    EXPECT_EQ(config.resolve_token(), param.resolved);
    EXPECT_EQ(config.provisioned(), param.provisioned);
}

// Tokens are passed on untrimmed, so " env " keeps its spaces, while an empty one counts as
// absent. In the last row the bytes ff fe cannot be UTF-8, so the variable is skipped and the
// device token decides: nothing resolved, provisioned true. The names also become test names, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Config, TokenTest,
    testing::Values(TokenCase{"NothingAnywhere", nullopt, nullopt, nullopt, nullopt, false},
                    TokenCase{"FileToken", nullopt, "file", nullopt, "file", false},
                    TokenCase{"FileTokenKeptUntrimmed", nullopt, " file ", nullopt, " file ", false},
                    TokenCase{"EmptyFileToken", nullopt, "", nullopt, nullopt, false},
                    TokenCase{"EmptyEnvironmentFallsBackToFile", "", "file", nullopt, "file", false},
                    TokenCase{"EnvironmentWinsOverFile", " env ", "file", nullopt, " env ", false},
                    TokenCase{"EnvironmentWinsOverDeviceToken", "env", nullopt, "device", "env", false},
                    TokenCase{"FileTokenWinsOverDeviceToken", nullopt, "file", "device", "file", false},
                    TokenCase{"DeviceTokenAlone", nullopt, nullopt, "device", nullopt, true},
                    TokenCase{"DeviceTokenWithEmptyFileToken", nullopt, "", "device", nullopt, true},
                    TokenCase{"EmptyDeviceToken", nullopt, nullopt, "", nullopt, false},
                    TokenCase{"EnvironmentNotUtf8CountsAsUnset", "\xff\xfe", nullopt, "device", nullopt,
                              true}),
    [](const testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

// Trimming covers Unicode white space as well as ASCII: the no-break space, the ideographic space
// and the line separator go from the ends, but the space inside "clip 7" stays.
TEST(ConfigPerRun, ConsumeMediaIdIsTrimmedAndBlankIsNone) {
    const std::pair<OptText, OptText> cases[] = {
        {nullopt, nullopt},
        {"", nullopt},
        {" \t\u00a0 ", nullopt},
        {"  clip-7 ", "clip-7"},
        {"\u3000clip 7\u2028", "clip 7"},
    };
    for (const auto& [media_id, expected] : cases) {
        GatewayConfig config;
        config.consume.media_id = media_id;
        EXPECT_EQ(config.effective_consume_media_id(), expected) << media_id.value_or("(absent)");
    }
}

// The label is free text and is not checked as a number, so "25fps" passes through unchanged.
TEST(ConfigPerRun, FrameRateLabelIsTrimmedWith30ForAbsentOrBlank) {
    const std::pair<OptText, std::string> cases[] = {
        {nullopt, "30"}, {"", "30"},         {"  ", "30"},
        {" 25 ", "25"},  {"25fps", "25fps"}, {"\u00a029.97DF\u00a0", "29.97DF"},
    };
    for (const auto& [rate, expected] : cases) {
        // Each rate goes into both kinds of output, which must agree on the label although they
        // keep the rate in different structs.
        const Output mtc{Output::Mtc{"A", nullopt, rate}};
        const Output ltc{Output::Ltc{"", rate, false}};
        EXPECT_EQ(mtc.frame_rate_label(), expected) << rate.value_or("(absent)");
        EXPECT_EQ(ltc.frame_rate_label(), expected) << rate.value_or("(absent)");
    }
}

// The switch is looked at before the URL, so a disabled plane yields nothing even with a URL set.
// An enabled one falls back to the built-in address when the URL is absent or blank. The scheme is
// not checked at this point, as the ftp row shows.
TEST(ConfigPerRun, ConfigPlaneUrl) {
    const std::string builtin = "https://config.brenovalt.example/v1/client-config";
    struct Case {
        bool enabled;
        OptText url;
        OptText expected;
    };
    const Case cases[] = {
        {false, "https://cfg.example/v1/client-config", nullopt},
        {false, nullopt, nullopt},
        {true, nullopt, builtin},
        {true, "", builtin},
        {true, " \t", builtin},
        {true, "  https://cfg.example/x  ", "https://cfg.example/x"},
        {true, "ftp://cfg.example", "ftp://cfg.example"},
    };
    for (const auto& c : cases) {
        Bvtime bvtime;
        bvtime.config_plane = c.enabled;
        bvtime.config_plane_url = c.url;
        EXPECT_EQ(bvtime.resolve_config_plane_url(), c.expected)
            << c.enabled << " " << c.url.value_or("(absent)");
    }
}

TEST(ConfigPerRun, LegacyKeysBecomeOutputsMtcFirst) {
    GatewayConfig config;
    // An empty device name is still a value, so it yields an Ltc output whose device is "".
    config.audio.output_device = "";
    config.audio.frame_rate = "25";
    config.audio.differential_output = true;
    config.midi.port = "Desk";
    config.midi.midi_in = "House";
    config.audio.input_device = "Card";

    // The Mtc output comes first although the audio keys were set first: the order follows the
    // kind of output, not the order of assignment.
    const std::vector<Output> expected = {Output{Output::Mtc{"Desk", nullopt, nullopt}},
                                          Output{Output::Ltc{"", "25", true}}};
    EXPECT_EQ(config.effective_outputs(), expected);

    config.normalize();
    EXPECT_EQ(config.outputs, expected);
    // Only the keys that describe outputs are cleared; the midi and audio inputs have no place in
    // the outputs list and must survive.
    EXPECT_EQ(config.midi, (Midi{nullopt, nullopt, nullopt, "House"}));
    EXPECT_EQ(config.audio, (Audio{nullopt, nullopt, "Card", false}));

    // Normalizing twice must equal normalizing once; a second pass that appended again would
    // double the outputs.
    const GatewayConfig once = config;
    config.normalize();
    EXPECT_EQ(config, once);
}

// A port, a virtual port or an output device is what makes a leg. Rates and the differential flag
// only qualify one, so alone they give an empty list.
TEST(ConfigPerRun, LegacyKeysThatDescribeNoLeg) {
    struct Case {
        const char* name;
        Midi midi;
        Audio audio;
        std::vector<Output> expected;
    };
    // Presence decides, not content: the empty port still makes an Mtc output, and " V " keeps its
    // spaces.
    const Case cases[] = {
        {"RatesAndFlagAlone", Midi{nullopt, nullopt, "25", nullopt}, Audio{nullopt, "24", nullopt, true}, {}},
        {"VirtualPortAloneWithRate",
         Midi{nullopt, " V ", "25", nullopt},
         Audio{},
         {Output{Output::Mtc{nullopt, " V ", "25"}}}},
        {"EmptyPortCounts",
         Midi{"", nullopt, nullopt, nullopt},
         Audio{},
         {Output{Output::Mtc{"", nullopt, nullopt}}}},
    };
    for (const auto& c : cases) {
        GatewayConfig config;
        config.midi = c.midi;
        config.audio = c.audio;
        EXPECT_EQ(config.effective_outputs(), c.expected) << c.name;
    }
}

// The two sources are not merged: "Desk" and "Other" vanish instead of joining "Card" in the list.
TEST(ConfigPerRun, ConfiguredOutputsWinAndLegacyKeysAreDropped) {
    GatewayConfig config;
    config.outputs = {Output{Output::Ltc{"Card", nullopt, false}}};
    config.midi.port = "Desk";
    config.audio.output_device = "Other";
    config.normalize();
    EXPECT_EQ(config.outputs, (std::vector<Output>{Output{Output::Ltc{"Card", nullopt, false}}}));
    EXPECT_EQ(config.midi.port, nullopt);
    EXPECT_EQ(config.audio.output_device, nullopt);
}

}  // namespace
}  // namespace bv_gateway_runtime
