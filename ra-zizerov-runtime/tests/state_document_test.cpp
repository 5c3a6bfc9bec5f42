// The state document: every key present, tokens masked, session documents.
#include <string>

#include <gtest/gtest.h>

#include "bv_gateway_runtime/clock/manual_clock.hpp"
#include "bv_gateway_runtime/state/shared.hpp"
#include "common/json/compact_writer.hpp"
#include "common/json/nlohmann.hpp"
#include "common/platform.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"

namespace {

using bv_gateway_runtime::SessionView;
using bv_gateway_runtime::Shared;

// Goes through the program's own compact writer, so the golden tests compare its exact output, key
// order included.
std::string text(const nlohmann::json& document) {
    return common::json::write_compact(common::json::from_nlohmann(document));
}

// Compares the whole text, so a key that is added, dropped or renamed fails here. With no
// configuration loaded, config is null and configured is false, while the error text is passed on
// unchanged. The uptime is expected to be 0, so the document has to be built right after Shared.
TEST(StateDocument, SetupModeGolden) {
    Shared shared("/cfg/config.toml");
    *shared.config_error.lock() = "config unusable: reading /cfg/config.toml: denied";
    EXPECT_EQ(text(shared.state_json()),
              R"({"config":null,"config_error":"config unusable: reading /cfg/config.toml: denied",)"
              R"("config_path":"/cfg/config.toml","config_problems":[],"configured":false,"platform":")" +
                  std::string(common::platform_name()) +
                  R"(","provision":null,"restart_pending":false,"session":null,"session_error":null,)"
                  R"("uptime_s":0,"version":"0.1.4","windows_midi":null})");
}

TEST(StateDocument, TokensNeverLeaveTheBridge) {
    test_support::ScopedEnv env("BV_GATEWAY_TOKEN", "env-token");
    Shared shared("/cfg/config.toml");
    bv_gateway_runtime::GatewayConfig config;
    // Left empty so that token_set can become true only through the environment variable, while
    // the device token comes from the configuration itself.
    config.authority.token = "";
    config.authority.device_token = "secret-device";
    *shared.config.lock() = config;
    const auto document = shared.state_json();
    const auto& authority = document["config"]["authority"];
    EXPECT_EQ(authority["token_set"], true);
    EXPECT_EQ(authority["device_token_set"], true);
    EXPECT_EQ(authority["provisioned"], false);
    // Searches the full text rather than the authority object, so a token that turned up under
    // another key would also be found.
    EXPECT_EQ(text(document).find("secret-device"), std::string::npos);
    EXPECT_EQ(text(document).find("env-token"), std::string::npos);
}

TEST(StateDocument, GenerateIdleGolden) {
    Shared shared("/cfg/config.toml");
    SessionView::Generate view;
    view.midi_port = "Brenovalt TC";
    // The configured legs appear under "outputs", with Fps25 written as "25". The "legs" list
    // inside "output" belongs to the engine, which is new and has emitted nothing, so it is empty
    // and the last_emitted fields are null.
    view.legs = {{bv_gateway_core::OutputId("Brenovalt TC"), bv_gateway_core::OutputKind::Mtc,
                  brenovalt_mtc::FrameRate::Fps25}};
    view.output_engine =
        std::make_shared<common::LabelledMutex<bv_gateway_core::OutputEngine>>("engine lock");
    // A manual clock set to 0.0 gives fixed clock figures, with a locked state and a sync age of
    // 0, so the text does not depend on when the test runs.
    view.ref_clock = std::make_shared<bv_gateway_runtime::ManualClock>(0.0);
    *shared.session.lock() = SessionView{view};
    EXPECT_EQ(
        text(shared.session_json()),
        R"({"clock":{"freq_from_seed":false,"freq_uncertainty_ppm":0.0,"has_reference_time":true,)"
        R"("last_sync_age_ms":0,"lock_state":"locked","offset_uncertainty_ms":0.0},)"
        R"("connected":false,"connection_error":null,"midi_port":"Brenovalt TC","mode":"generate",)"
        R"("output":{"armed_despite_requirements":false,"holdover":false,"last_emitted_frame_rate":null,)"
        R"("last_emitted_frames":null,"last_emitted_label":null,"last_emitted_position_ms":null,"legs":[],)"
        R"("output_id":null,"output_seq":null,"reason":null,"send_failures":0,"state":null},)"
        R"("outputs":[{"frame_rate":"25","kind":"mtc","target":"Brenovalt TC"}],"unlinked":false})");
}

}  // namespace
