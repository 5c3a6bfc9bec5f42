// The operator page served by the real local API, driven in Chromium.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "web_test_support.hpp"

namespace {

struct CommandOutput {
    int status = -1;
    std::string out;
};

CommandOutput run_command(const std::string& command) {
    CommandOutput result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> chunk{};
    while (fgets(chunk.data(), chunk.size(), pipe) != nullptr)
        result.out += chunk.data();
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class OperatorPageLive : public web_test::WebFixture {
protected:
    void SetUp() override { start(); }
};

TEST_F(OperatorPageLive, FirstSetupSavesThroughTheFormAndShowsTheStatusView) {
    const std::filesystem::path tests = RZ_TEST_DIR;
    const auto node_modules = tests / ".." / ".." / "bvtime-sync" / "tests" / "browser" / "node_modules";
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"))
        << "chromium is missing: run scripts/install-deps.sh";
    ASSERT_TRUE(std::filesystem::exists(node_modules / "playwright-core"))
        << "playwright-core is missing: run scripts/install-deps.sh";

    const CommandOutput result =
        run_command("NODE_PATH='" + node_modules.string() + "' timeout 120 node '" +
                    (tests / "browser" / "first_setup.js").string() + "' '" + url("/") + "' 2>&1");
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("\"first_view\":\"setup\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"setup_title\":\"Set up this bridge\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"setup_conn\":\"setup\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"saved\":true"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"conn\":\"starting session\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"mode_chip\":\"GENERATE\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"errors\":[]"), std::string::npos) << result.out;

    // What the form sent is what the bridge now holds and has written.
    EXPECT_TRUE(std::filesystem::exists(dir_ / "config.toml"));
    const auto held = *shared_->config.lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->authority.url, "ws://127.0.0.1:9/authority");
    EXPECT_EQ(held->authority.display_id, "disp_bench");
    EXPECT_EQ(held->authority.token, std::optional<std::string>("bench-token"));
    EXPECT_EQ(held->authority.connector_id, "ra-zizerov");
    EXPECT_EQ(held->authority.heartbeat_s, 10u);
    ASSERT_EQ(held->outputs.size(), 1u);
    const auto* mtc = held->outputs[0].mtc();
    ASSERT_NE(mtc, nullptr);
    EXPECT_EQ(mtc->port, std::nullopt);
    EXPECT_EQ(mtc->virtual_port, std::optional<std::string>("Bench TC"));
    EXPECT_EQ(mtc->frame_rate, std::optional<std::string>("30"));
}

}  // namespace
