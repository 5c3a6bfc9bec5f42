// Starting the local page: what it binds, logs and refuses.
#include <string>

#include <gtest/gtest.h>

#include "common_test_support/log_capture.hpp"
#include "web_test_support.hpp"

namespace {

using web_test::curl;

// Each test gets its own fixture, with a fresh directory and executor; nothing listens until it
// calls start().
class WebStart : public web_test::WebFixture {};

TEST_F(WebStart, LogsTheBoundLoopbackAddressWithoutWarning) {
    test_support::LogCapture capture;
    start();
    const std::string log = capture.all_text();
    // start() asks for port 0, so port_ is the port the system picked; the log must name that one,
    // not the 0 requested.
    EXPECT_NE(
        log.find("info bv_gateway_runtime::web: local page: http://127.0.0.1:" + std::to_string(port_) + "/"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("warning"), std::string::npos) << log;
}

TEST_F(WebStart, HostNameServesOnlyTheFirstAddressThatBinds) {
    test_support::LogCapture capture;
    start({}, "localhost");
    const std::string log = capture.all_text();
    // One listener: exactly one "local page" line, on a loopback address.
    const auto first = log.find("local page: http://");
    // Stops here on a miss: npos + 1 wraps to 0, and the next search would start over.
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("local page: http://", first + 1), std::string::npos) << log;
    const bool v4 = log.find("http://127.0.0.1:") != std::string::npos;
    const std::string address = v4 ? "127.0.0.1" : "[::1]";
    EXPECT_EQ(curl("-g http://" + address + ":" + std::to_string(port_) + "/api/state").status, 200);
}

TEST_F(WebStart, FailuresAreReturned) {
    start();
    struct Case {
        const char* name;
        std::string bind;
        std::uint16_t port;
    };
    // port_ is still held by the server started above; .invalid is a reserved domain that never
    // resolves.
    const Case cases[] = {
        {"port in use", "127.0.0.1", port_},
        {"name that does not resolve", "no-such-host.invalid", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = executor_.block_on(
            start_server(shared_, c.bind, bv_gateway_runtime::web::ServerOptions{}, c.port));
        // The outer optional only serves block_on; the inner result carries the failure.
        ASSERT_TRUE(answer);
        EXPECT_FALSE(*answer);
    }
    // The first server serves on.
    EXPECT_EQ(curl(url("/api/state")).status, 200);
}

}  // namespace
