// The first run of the real program in serve mode, set up from the operator
// page in Chromium until the page reports the authority connected. The
// session needs a MIDI destination for its default output: on a machine
// without an ALSA sequencer that is a private dummy JACK server.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "config_test_support.hpp"
#include "midi_test_support.hpp"
#include "runtime_test_support/authority_peer.hpp"
#include "common_test_support/jack_server.hpp"
#include "runtime_test_support/running_program.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"
#include "common_test_support/test_tools.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::RunningProgram;

const std::filesystem::path kTests = RZ_TEST_DIR;
const std::filesystem::path kNodeModules =
    kTests / ".." / ".." / "bvtime-sync" / "tests" / "browser" / "node_modules";

// The port of the local page the program announced, or -1.
int page_port(const RunningProgram& bridge) {
    static const std::regex line(R"(local page: http://127\.0\.0\.1:(\d+)/)");
    std::smatch match;
    const std::string out = bridge.out();
    return std::regex_search(out, match, line) ? std::stoi(match[1]) : -1;
}

// The last line of a text that parses as a JSON object, or null.
json last_json_line(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t start = text.rfind('\n', end - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        json parsed = json::parse(text.substr(from, end - from), nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) return parsed;
        if (start == std::string::npos) break;
        end = start;
    }
    return nullptr;
}

TEST(OperatorPageFirstRun, SetupFromThePageConnectsTheAuthorityAndSavesTheFile) {
    if (test_support::kJackUnderThreadSanitizer)
        GTEST_SKIP() << "JACK's own synchronisation is invisible to ThreadSanitizer";
    RZ_NEEDS_TEST_TOOL(std::filesystem::exists("/usr/bin/chromium"), "chromium");
    RZ_NEEDS_TEST_TOOL(std::filesystem::exists(kNodeModules / "playwright-core"),
                       "playwright-core (node_modules)");

    test_support::JackServer jack(test_support::JackServer::Options{48000, 1024});
    // An authority that accepts the connection and only listens.
    test_support::AuthorityPeer authority(json{{"connections", json::array({json::object()})}});
    test_support::TempDir dir;

    // A file without a link or a credential: the bridge waits for its
    // configuration. It sets the page's address so that the test never meets
    // another bridge on the default port (a file that cannot be read at all
    // would leave the page there).
    const auto config = dir.path() / "bridge.toml";
    std::ofstream(config)
        << "mode = \"generate\"\n[authority]\nurl = \"\"\n[web]\nbind = \"127.0.0.1\"\nport = 0\n";
    RunningProgram bridge(RZ_PROGRAM, {"--config", config.string()},
                          {{"JACK_DEFAULT_SERVER", jack.name()},
                           {"JACK_NO_START_SERVER", "1"},
                           {"NO_COLOR", "1"},
                           {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
                           {"HOME", (dir.path() / "home").string()}});
    ASSERT_TRUE(bridge.wait_for_output("INFO bv_gateway: waiting for configuration", 30s))
        << bridge.out() << bridge.err();
    const int port = page_port(bridge);
    ASSERT_GT(port, 0) << bridge.out();
    ASSERT_NE(port, 9130) << "the page must not take the default port of a bridge in use here";

    // No time-sync service here: the form puts the bridge on its local clock.
    const json form = {{"authority_url", authority.url()},
                       {"display_id", "disp_first_run"},
                       {"token", "first-run-token"},
                       {"virtual_port", "First Run TC"},
                       {"manual_clock", true},
                       {"await_conn", "authority connected"},
                       {"await_ms", 60000}};
    const char* path = std::getenv("PATH");
    const auto page =
        test_support::run_program("/usr/bin/node",
                                  {(kTests / "browser" / "first_setup.js").string(),
                                   "http://127.0.0.1:" + std::to_string(port) + "/", form.dump()},
                                  {{"NODE_PATH", kNodeModules.string()},
                                   {"PATH", path ? path : "/usr/bin:/bin"},
                                   {"HOME", (dir.path() / "browser-home").string()}},
                                  150s);
    ASSERT_FALSE(page.timed_out) << page.out << page.err;
    ASSERT_EQ(page.exit_code, 0) << page.out << page.err << bridge.out();
    const json shown = last_json_line(page.out);
    ASSERT_TRUE(shown.is_object()) << page.out;
    // The loaded file holds no usable configuration: the operator opens the form from the status view.
    EXPECT_EQ(shown["first_view"], "status");
    EXPECT_EQ(shown["setup_title"], "Edit configuration");
    EXPECT_EQ(shown["saved"], true) << shown["problems"];
    EXPECT_EQ(shown["problems"], json::array());
    EXPECT_EQ(shown["conn_seen"], true) << shown.dump() << "\n" << bridge.out();
    EXPECT_EQ(shown["conn"], "authority connected");
    EXPECT_EQ(shown["mode_chip"], "GENERATE");
    // The local clock's banner and no other: no session or connection error.
    ASSERT_EQ(shown["banners"].size(), 1U) << shown["banners"];
    EXPECT_EQ(shown["banners"][0].get<std::string>().rfind("BENCH CLOCK", 0), 0U) << shown["banners"];
    EXPECT_EQ(shown["errors"], json::array()) << "script errors in the page";

    // The bridge ran one session on the form's settings.
    EXPECT_EQ(bridge.count("INFO bv_gateway: MIDI output: First Run TC @ 30\n"), 1U) << bridge.out();
    EXPECT_EQ(bridge.count("WARN bv_gateway: running on the LOCAL clock (bvtime.manual_clock)"), 1U);
    EXPECT_GE(bridge.count("INFO bv_gateway_runtime::session: session up: "), 1U) << bridge.out();
    EXPECT_EQ(bridge.count("session unavailable"), 0U) << bridge.out();

    // The authority met the credential and the display the form gave.
    const auto handshakes = authority.events("handshake");
    ASSERT_FALSE(handshakes.empty());
    EXPECT_EQ(handshakes.front()["authorization"], "Bearer first-run-token");
    const auto frames = authority.events("frame");
    ASSERT_FALSE(frames.empty());
    const json start = json::parse(frames.front()["text"].get<std::string>(), nullptr, false);
    EXPECT_EQ(start["type"], "source_session_start") << start;
    EXPECT_EQ(start["display_id"], "disp_first_run");
    EXPECT_EQ(start["connector_id"], "ra-zizerov");
    EXPECT_EQ(start["legs"],
              (json::array({{{"kind", "mtc"}, {"target", "First Run TC"}, {"frame_rate", "30"}}})));

    // The file on disk, read by an independent TOML reader, holds what was saved.
    const json saved = config_test::parse_with_tomllib(config);
    ASSERT_TRUE(saved.is_object()) << config_test::read_file(config);
    EXPECT_EQ(saved["mode"], "generate");
    EXPECT_EQ(saved["authority"]["url"], authority.url());
    EXPECT_EQ(saved["authority"]["display_id"], "disp_first_run");
    EXPECT_EQ(saved["authority"]["token"], "first-run-token");
    EXPECT_EQ(saved["authority"]["connector_id"], "ra-zizerov");
    EXPECT_EQ(saved["authority"]["heartbeat_s"], 10);
    EXPECT_EQ(saved["bvtime"]["manual_clock"], true);
    EXPECT_EQ(saved["web"]["bind"], "127.0.0.1");
    EXPECT_EQ(saved["web"]["port"], 0);
    ASSERT_EQ(saved["outputs"].size(), 1U) << saved.dump();
    EXPECT_EQ(saved["outputs"][0]["kind"], "mtc");
    EXPECT_EQ(saved["outputs"][0]["virtual_port"], "First Run TC");
    EXPECT_EQ(saved["outputs"][0]["frame_rate"], "30");
    EXPECT_FALSE(saved["outputs"][0].contains("port")) << saved.dump();

    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait_exit(30s), std::optional<int>(0)) << bridge.err();
    EXPECT_EQ(bridge.count("stopping session for restart/shutdown"), 1U) << bridge.out();
}

}  // namespace
