// Long-run behaviour of the output session: a flapping authority costs no
// extra credential exchange while the bundle is fresh, and reconnecting
// thousands of times leaks no memory, threads or file descriptors.
//
// CI runs short versions. RZ_RELIABILITY_SECONDS and RZ_RELIABILITY_RECONNECTS
// lengthen them for the figures reported with a change.
#include <dirent.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "bv_gateway_runtime/session/output_session.hpp"
#include "runtime_test_support/authority_peer.hpp"
#include "runtime_test_support/http_peer.hpp"
#include "common_test_support/log_capture.hpp"
#include "runtime_test_support/output_session_run.hpp"

namespace {

namespace session = bv_gateway_runtime::session;
using namespace std::chrono_literals;
using json = nlohmann::json;
using test_support::AuthorityPeer;
using test_support::HttpPeer;
using test_support::OutputSessionRun;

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

json edge_script(const std::string& authority_url) {
    return json{{"POST /device/gateway/authority-token",
                 {{{"status", 200},
                   {"body", json{{"token", "t"},
                                 {"authority_url", authority_url},
                                 {"display_id", "d"},
                                 {"connector_id", "c"},
                                 {"expires_in", 86400}}
                                .dump()}}}}};
}

TEST(Reliability, AFlappingAuthorityCostsOneExchangeForTheBundlesLifetime) {
    const auto seconds = from_env("RZ_RELIABILITY_SECONDS", 8);
    // Up for 5 s, then gone without a close frame; the backoff brings it back.
    AuthorityPeer authority(
        json{{"quiet", true}, {"connections", {{{"actions", {{{"delay_s", 5}, {"do", "drop"}}}}}}}});
    HttpPeer edge(edge_script(authority.url()));
    OutputSessionRun run(paired(edge.origin()));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ASSERT_TRUE(run.stop().has_value());
    const auto connections = authority.events("handshake").size();
    std::printf("flapping for %lld s: %zu connections, %zu exchanges\n", seconds, connections,
                edge.requests().size());
    // Up 5 s each time, and the backoff (1, 2, 4 ... 30 s) grows: these
    // connections never last the minute that would reset it.
    EXPECT_GE(connections, 2u);
    EXPECT_EQ(edge.requests().size(), 1u);
}

TEST(Reliability, ThousandsOfReconnectsLeaveMemoryThreadsAndDescriptorsFlat) {
    const auto reconnects = static_cast<std::size_t>(from_env("RZ_RELIABILITY_RECONNECTS", 300));
    session::ScopedWaitScale fast(0.001);  // backoff of 1 to 30 ms, connect limit of 10 ms
    test_support::LogCapture log(spdlog::level::warn);
    AuthorityPeer authority(
        json{{"quiet", true}, {"connections", {{{"actions", {{{"after_frames", 1}, {"do", "drop"}}}}}}}});
    HttpPeer edge(edge_script(authority.url()));
    OutputSessionRun run(paired(edge.origin()));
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
    // Every connection ends at the peer's drop (or, at this scale, the connect
    // limit): never by a late connect watchdog cutting an open connection.
    EXPECT_EQ(log.all_text().find("Operation canceled"), std::string::npos);
}

}  // namespace
