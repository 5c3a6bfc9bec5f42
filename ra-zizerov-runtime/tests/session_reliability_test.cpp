// Long-run behaviour of the output session: a flapping authority costs no
// extra credential exchange while the bundle is fresh, and reconnecting
// thousands of times leaks no memory, threads or file descriptors. Both run
// on virtual session time, so that the backoff costs nothing.
//
// CI runs a short version of the second. RZ_RELIABILITY_RECONNECTS lengthens
// it for the figures reported with a change.
#include <dirent.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "bv_gateway_runtime/session/output_session.hpp"
#include "runtime_test_support/authority_peer.hpp"
#include "runtime_test_support/http_peer.hpp"
#include "common_test_support/log_capture.hpp"
#include "runtime_test_support/output_session_run.hpp"
#include "runtime_test_support/virtual_session_time.hpp"

namespace {

namespace session = bv_gateway_runtime::session;
using namespace std::chrono_literals;
using json = nlohmann::json;
using test_support::AuthorityPeer;
using test_support::HttpPeer;
using test_support::OutputSessionRun;
using test_support::VirtualSessionTime;

long long from_env(const char* name, long long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::atoll(text);
}

struct Usage {
    long long rss_kib = 0;
    long long threads = 0;
    long long fds = 0;
};

Usage usage_now() {
    Usage usage;
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") status >> usage.rss_kib;
        if (key == "Threads:") status >> usage.threads;
    }
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++usage.fds;
        closedir(dir);
    }
    return usage;
}

session::SessionConfig paired(const std::string& edge) {
    session::SessionConfig settings;
    settings.display_id = "disp";
    settings.connector_id = "conn";
    settings.heartbeat = 1s;
    settings.exchange = session::ExchangeCreds(edge, "device-token");
    return settings;
}

json edge_script(const std::string& authority_url, std::uint64_t expires_in = 86400) {
    return json{{"POST /device/gateway/authority-token",
                 {{{"status", 200},
                   {"body", json{{"token", "t"},
                                 {"authority_url", authority_url},
                                 {"display_id", "d"},
                                 {"connector_id", "c"},
                                 {"expires_in", expires_in}}
                                .dump()}}}}};
}

TEST(Reliability, AFlappingAuthorityCostsOneExchangeForTheBundlesLifetime) {
    // Gone without a close frame as soon as the session start arrives; the
    // backoff (1, 2, 4 ... 30 s) brings it back, and connections this short
    // never reset it.
    AuthorityPeer authority(
        json{{"quiet", true}, {"connections", {{{"actions", {{{"after_frames", 1}, {"do", "drop"}}}}}}}});
    HttpPeer edge(edge_script(authority.url(), 600));  // fresh for 300 s
    auto time = std::make_shared<VirtualSessionTime>(VirtualSessionTime::Waits::Hold);
    auto settings = paired(edge.origin());
    settings.time = time;
    OutputSessionRun run(settings);
    ASSERT_TRUE(edge.wait_for_requests(1, 10s));
    // Each backoff is held until the test has looked and moved the clock on.
    std::chrono::milliseconds elapsed{0};
    std::size_t waits = 0;
    while (elapsed < 300s) {
        ASSERT_TRUE(time->wait_for_waits(++waits));
        EXPECT_EQ(edge.requests().size(), 1u) << "at " << elapsed.count() << " ms";
        const auto wait = time->waits().back();
        elapsed += wait;
        time->advance(wait);
    }
    // The next connection, at 301 s, exchanges again.
    ASSERT_TRUE(time->wait_for_waits(++waits));
    ASSERT_TRUE(authority.wait_for("handshake", waits, 10s));
    EXPECT_TRUE(edge.wait_for_requests(2, 10s));
    EXPECT_EQ(edge.requests().size(), 2u);
    EXPECT_EQ(authority.events("handshake").size(), waits);
    EXPECT_EQ(elapsed, 301s);
    ASSERT_TRUE(run.stop().has_value());
}

TEST(Reliability, ThousandsOfReconnectsLeaveMemoryThreadsAndDescriptorsFlat) {
    const auto reconnects = static_cast<std::size_t>(from_env("RZ_RELIABILITY_RECONNECTS", 300));
    test_support::LogCapture log(spdlog::level::warn);
    AuthorityPeer authority(
        json{{"quiet", true}, {"connections", {{{"actions", {{{"after_frames", 1}, {"do", "drop"}}}}}}}});
    HttpPeer edge(edge_script(authority.url()));
    auto settings = paired(edge.origin());
    settings.time = std::make_shared<VirtualSessionTime>();  // every backoff ends at once
    OutputSessionRun run(settings);
    const std::size_t warm_up = std::max<std::size_t>(reconnects / 10, 50);
    ASSERT_TRUE(authority.wait_for("handshake", warm_up, 120s));
    const Usage before = usage_now();
    ASSERT_TRUE(
        authority.wait_for("handshake", warm_up + reconnects, std::chrono::seconds(60 + reconnects / 10)));
    const Usage after = usage_now();
    ASSERT_TRUE(run.stop().has_value());
    std::printf("%zu reconnects: RSS %lld -> %lld KiB, threads %lld -> %lld, fds %lld -> %lld\n", reconnects,
                before.rss_kib, after.rss_kib, before.threads, after.threads, before.fds, after.fds);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_LE(after.fds, before.fds + 2);  // a connection may be open at either moment
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // they keep freed memory on purpose
    EXPECT_LT(after.rss_kib - before.rss_kib, 2048);
#endif
    EXPECT_EQ(edge.requests().size(), 1u);
    // Every connection ends at the peer's drop: never by a late connect
    // watchdog cutting an open connection.
    EXPECT_EQ(log.all_text().find("Operation canceled"), std::string::npos);
}

}  // namespace
