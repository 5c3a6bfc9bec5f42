// The operator page served by the real local API, driven in Chromium.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_test_support/log_capture.hpp"
#include "common_test_support/test_tools.hpp"
#include "runtime_test_support/running_program.hpp"
#include "web_test_support.hpp"

namespace {

using namespace std::chrono_literals;

class OperatorPageLive : public web_test::WebFixture {
protected:
    void SetUp() override {
        // A missing tool ends the test here, before its body.
        RZ_NEEDS_TEST_TOOL(std::filesystem::exists("/usr/bin/chromium"), "chromium");
        RZ_NEEDS_TEST_TOOL(std::filesystem::exists(node_modules_ / "playwright-core"),
                           "playwright-core (node_modules)");
        capture_ = std::make_unique<test_support::LogCapture>();
        start(options_);
    }

    // Runs one of the browser scripts with the page's URL (and `options`).
    test_support::ProgramResult run_script(const std::string& script,
                                           std::vector<std::string> arguments = {}) {
        const std::filesystem::path tests = RZ_TEST_DIR;
        const auto& node_modules = node_modules_;
        arguments.insert(arguments.begin(), {(tests / "browser" / script).string(), url("/")});
        const char* path = std::getenv("PATH");
        const char* home = std::getenv("HOME");
        return test_support::run_program("/usr/bin/node", arguments,
                                         {{"NODE_PATH", node_modules.string()},
                                          {"PATH", path ? path : "/usr/bin:/bin"},
                                          {"HOME", home ? home : "/tmp"}},
                                         120s);
    }

    bv_gateway_runtime::web::ServerOptions options_;
    const std::filesystem::path node_modules_ = std::filesystem::path(RZ_TEST_DIR) / ".." / ".." /
                                                "bvtime-sync" / "tests" / "browser" / "node_modules";
};

// Another site frames the page nearly transparent over its own and has the
// user click where "Restart session" is: the frame stays empty and the click
// reaches nothing.
TEST_F(OperatorPageLive, AnotherSiteCannotFrameThePage) {
    const auto saved = put_config(
        R"({"mode":"generate","authority":{"url":"ws://127.0.0.1:9/a","display_id":"d1","token":"t"}})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    const auto result = run_script("framed_page.js");
    ASSERT_FALSE(result.timed_out) << result.out << result.err;
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"page_in_frame\":false"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("\"frame_url\":\"http"), std::string::npos) << result.out;
    EXPECT_FALSE(shared_->restart_signal->has_permit());
    EXPECT_EQ(capture_->all_text().find("session restart requested from local page"), std::string::npos)
        << capture_->all_text();
}

// Device lists that count how often they are taken.
class OperatorPageCountingScans : public OperatorPageLive {
protected:
    OperatorPageCountingScans() {
        options_.listers = {
            [this] {
                ++scans_;
                return common::Result<std::vector<std::string>>(std::vector<std::string>{"Port A"});
            },
            [] { return common::Result<std::vector<std::string>>(std::vector<std::string>{}); },
            [] { return std::vector<std::string>{}; },
            [] { return std::vector<std::string>{}; },
        };
    }
    std::atomic<int> scans_{0};
};

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A page of another site sends reads in loops and a post to the API: every
// one is refused before it reaches a handler (no device scan, no restart).
// A link from that page still opens the operator page, which then works.
TEST_F(OperatorPageCountingScans, AnotherSiteReachesNoApiRouteButCanLinkToThePage) {
    const auto result = run_script("cross_site_page.js");
    ASSERT_FALSE(result.timed_out) << result.out << result.err;
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const auto page_at = result.out.find("\"page\":");
    ASSERT_NE(page_at, std::string::npos) << result.out;
    const std::string hostile = result.out.substr(0, page_at);
    const std::string page = result.out.substr(page_at);
    EXPECT_EQ(count_of(hostile, "GET /api/devices 403"), 40u) << hostile;
    EXPECT_EQ(count_of(hostile, "GET /api/state 403"), 40u) << hostile;
    EXPECT_EQ(count_of(hostile, "POST /api/restart 403"), 1u) << hostile;
    EXPECT_FALSE(shared_->restart_signal->has_permit());

    EXPECT_NE(page.find("GET / 200"), std::string::npos) << page;
    EXPECT_NE(page.find("GET /api/state 200"), std::string::npos) << page;
    const std::size_t page_scans = count_of(page, "GET /api/devices 200");
    EXPECT_GE(page_scans, 1u) << page;
    EXPECT_LE(scans_.load(), static_cast<int>(page_scans)) << "only the page's own requests scan";
    EXPECT_GE(scans_.load(), 1);
    EXPECT_NE(page.find("\"conn\":\"setup\""), std::string::npos) << page;
}

TEST_F(OperatorPageLive, FirstSetupSavesThroughTheFormAndShowsTheStatusView) {
    const auto result = run_script("first_setup.js");
    ASSERT_FALSE(result.timed_out) << result.out << result.err;
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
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
