// Serve mode as a process meets its surroundings: a log reader that goes
// away, standard streams closed at start, an interrupt the moment the page is
// announced, path variables set but empty, and a save that fails.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "serve_process_support.hpp"
#include "runtime_test_support/running_program.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using serve_process::free_tcp_port;
using serve_process::page_section;
using serve_process::page_url;
using serve_process::write_text;
using test_support::RunningProgram;

constexpr auto kStartLimit = 20s;
// A configuration the page accepts; its session fails to reach the authority and is retried.
const std::string kUsable = R"({"mode":"generate","authority":{"url":"ws://127.0.0.1:9/a","token":"t",)"
                            R"("display_id":"d1","connector_id":"c1"}})";

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A configuration the supervisor waits on (no authority), with the page on `port`.
std::string quiet_config(std::uint16_t port) {
    return "mode = \"generate\"\n[authority]\nurl = \"\"\n" + page_section(port);
}

web_test::CurlReply put_config(const test_support::TempDir& dir, std::uint16_t port) {
    const auto body = dir.path() / "body.json";
    write_text(body, kUsable);
    return web_test::curl("-X PUT -H 'Content-Type: application/json' --data-binary @" + body.string() + " " +
                          page_url(port, "/api/config"));
}

// Interrupts until the bridge exits; its status, none when it never did.
// (ThreadSanitizer's runtime may hold a signal that lands on a parked
// thread, so one interrupt may go unanswered, as an operator would see.)
std::optional<int> interrupt_until_exit(RunningProgram& bridge) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        bridge.send_signal(SIGINT);
        if (auto status = bridge.wait_exit(3s)) return status;
    }
    return bridge.wait_exit(10s);
}

class ServeProcess : public testing::Test {
protected:
    [[nodiscard]] std::map<std::string, std::string> environment() const {
        return serve_process::private_environment(dir_.path());
    }
    [[nodiscard]] std::filesystem::path config() const { return dir_.path() / "bridge.toml"; }

    test_support::TempDir dir_;
};

TEST_F(ServeProcess, ALogReaderThatGoesAwayDoesNotEndTheBridge) {
    const auto port = free_tcp_port();
    write_text(config(), quiet_config(port));
    RunningProgram bridge(RZ_PROGRAM, {"--config", config().string()}, environment());
    ASSERT_TRUE(bridge.wait_for_output("waiting for configuration", kStartLimit)) << bridge.out();
    bridge.close_output();

    // The save logs, and so does every failed session start after it.
    EXPECT_EQ(put_config(dir_, port).status, 200);
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(serve_process::get_state(port).status, 200) << "the bridge died: " << bridge.err();
    }
    EXPECT_EQ(interrupt_until_exit(bridge), std::optional<int>(0)) << bridge.err();
    EXPECT_EQ(bridge.exit_signal(), 0);
}

TEST_F(ServeProcess, ClosedStandardStreamsAtStartKeepLogLinesOutOfTheLockFile) {
    struct Case {
        const char* name;
        test_support::ClosedStreams closed;
    };
    const Case cases[] = {
        {"output closed", {.input = false, .output = true}},
        {"input and output closed", {.input = true, .output = true}},
    };
    const auto lock_file = dir_.path() / "xdg/ra-zizerov/ra-zizerov.lock";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = free_tcp_port();
        write_text(config(), quiet_config(port));
        RunningProgram bridge(RZ_PROGRAM, {"--config", config().string()}, environment(), c.closed);
        ASSERT_TRUE(serve_process::wait_for_state(port, kStartLimit)) << bridge.err();
        // The page's start and the supervisor's wait have been logged by now.
        const std::string held = read_text(lock_file);
        EXPECT_EQ(held.rfind("pid " + std::to_string(bridge.pid()) + " \u00b7 ", 0), 0U) << held;
        EXPECT_EQ(held.find('\n'), held.size() - 1) << held;
        EXPECT_EQ(interrupt_until_exit(bridge), std::optional<int>(0)) << bridge.err();
        EXPECT_EQ(read_text(lock_file), held);
    }
}

TEST_F(ServeProcess, AnInterruptTheMomentThePageIsAnnouncedShutsDownInOrder) {
    // The moment is narrow; a handful of starts give it several chances.
    for (int run = 0; run < 8; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        write_text(config(), quiet_config(free_tcp_port()));
        RunningProgram bridge(RZ_PROGRAM, {"--config", config().string()}, environment());
        ASSERT_TRUE(bridge.wait_for_output("local page: http://", kStartLimit)) << bridge.out();
        for (int attempt = 0; attempt < 5; ++attempt) {
            bridge.send_signal(SIGINT);
            if (bridge.wait_for_output("shutdown requested", 3s) || bridge.wait_exit(0ms)) break;
        }
        const std::optional<int> status = bridge.wait_exit(15s);
        ASSERT_EQ(bridge.exit_signal(), 0) << "ended by signal " << bridge.exit_signal();
        EXPECT_EQ(status, std::optional<int>(0)) << bridge.out() << bridge.err();
        EXPECT_EQ(bridge.count("shutdown requested"), 1U) << bridge.out();
    }
}

TEST_F(ServeProcess, EmptyOrRelativePathVariablesCountAsUnset) {
    const auto xdg = dir_.path() / "xdg";
    const auto home = dir_.path() / "home";
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        std::filesystem::path config_dir;  // where the configuration and the lock file are
    };
    const Case cases[] = {
        {"empty BV_GATEWAY_CONFIG", {{"BV_GATEWAY_CONFIG", ""}}, xdg / "ra-zizerov"},
        {"empty XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", ""}}, home / ".config/ra-zizerov"},
        {"relative XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "xdg"}}, home / ".config/ra-zizerov"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(xdg);
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(c.config_dir);
        const auto port = free_tcp_port();
        const auto config_file = c.config_dir / "config.toml";
        write_text(config_file, quiet_config(port));
        auto env = environment();
        for (const auto& [name, value] : c.variables)
            env[name] = value;

        RunningProgram bridge(RZ_PROGRAM, {}, env);
        ASSERT_TRUE(bridge.wait_for_output("waiting for configuration", kStartLimit)) << bridge.out();
        EXPECT_TRUE(std::filesystem::exists(c.config_dir / "ra-zizerov.lock"));
        const auto saved = put_config(dir_, port);
        EXPECT_EQ(saved.status, 200) << saved.body;
        EXPECT_NE(read_text(config_file).find("d1"), std::string::npos);
        EXPECT_TRUE(bridge.wait_for_output("config saved to " + config_file.string() + "\n", 5s))
            << bridge.out();
        EXPECT_EQ(interrupt_until_exit(bridge), std::optional<int>(0)) << bridge.err();
    }
}

TEST_F(ServeProcess, AFailedSaveLeavesNoTemporaryFileBehind) {
    const auto port = free_tcp_port();
    write_text(config(), quiet_config(port));
    RunningProgram bridge(RZ_PROGRAM, {"--config", config().string()}, environment());
    ASSERT_TRUE(bridge.wait_for_output("waiting for configuration", kStartLimit)) << bridge.out();

    // A non-empty directory in the file's place: the save's rename fails.
    std::filesystem::remove(config());
    std::filesystem::create_directories(config() / "inside");
    const auto refused = put_config(dir_, port);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body.rfind(R"({"error":"save failed: renaming into )" + config().string(), 0), 0U)
        << refused.body;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "bridge.toml.tmp"));
    EXPECT_EQ(interrupt_until_exit(bridge), std::optional<int>(0)) << bridge.err();
}

}  // namespace
