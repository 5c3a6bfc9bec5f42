// Our HTTP/3 and WebTransport framing checked against implementations
// nobody here wrote: headless Chromium (through playwright-core) as a client
// of our test server, and Debian's ngtcp2 example server as a server for our
// client.
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sync_test_support/test_certificates.hpp"
#include "common_test_support/test_tools.hpp"
#include "sync_test_support/wt_test_server.hpp"

namespace {

using namespace std::chrono_literals;

struct CommandOutput {
    int status = -1;
    std::string out;
};

// Runs a shell command under `timeout`, with its standard output captured.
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

std::string hex(const std::array<std::uint8_t, 32>& bytes) {
    std::string text;
    for (const auto byte : bytes)
        text += fmt::format("{:02x}", byte);
    return text;
}

TEST(WebTransportInteropTest, ChromiumPingsOurTestServer) {
    const std::filesystem::path browser_dir = std::filesystem::path(RZ_TEST_DIR) / "browser";
    RZ_NEEDS_TEST_TOOL(std::filesystem::exists("/usr/bin/chromium"), "chromium");
    RZ_NEEDS_TEST_TOOL(std::filesystem::exists(browser_dir / "node_modules" / "playwright-core"),
                       "playwright-core (node_modules)");
    const auto& certs = test_support::test_certificates();
    test_support::WtServerKnobs knobs;
    knobs.clock_offset_ns = 5'000'000'000;  // T2 - T1 shows about 5000 ms
    test_support::WtTestServer server(certs.self_cert, certs.self_key, knobs);
    const CommandOutput result = run_command(fmt::format(
        "cd '{}' && timeout 120 node wt_ping.js '{}' {} 2>&1", browser_dir.string(),
        server.url("127.0.0.1", "/ping"), hex(test_support::certificate_sha256(certs.self_cert))));
    ASSERT_EQ(result.status, 0) << result.out;
    std::printf("%s", result.out.c_str());
    EXPECT_NE(result.out.find("\"length\":28"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"echo_matches\":true"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"region\":\"tst\""), std::string::npos) << result.out;
    // T2 - T1 is the server's 5 s offset plus the datagram's way there, which
    // a loaded machine can stretch well past a few milliseconds.
    std::smatch difference;
    const std::regex difference_field(R"("t2_minus_t1_ms":(-?[0-9.]+))");
    ASSERT_TRUE(std::regex_search(result.out, difference, difference_field)) << result.out;
    const double t2_minus_t1_ms = std::stod(difference[1]);
    EXPECT_GE(t2_minus_t1_ms, 4990.0) << result.out;
    EXPECT_LT(t2_minus_t1_ms, 6000.0) << result.out;
    EXPECT_EQ(server.sessions_opened(), 1u);
    EXPECT_EQ(server.pings_received(), 1u);
}

}  // namespace
