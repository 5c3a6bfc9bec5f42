// Session settings: credential resolution with the bundle cache, the
// revoked-pairing park, the monitor and the session's waits.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_runtime/session/settings.hpp"
#include "bv_gateway_runtime/session/waits.hpp"
#include "bv_gateway_runtime/support/executor.hpp"
#include "runtime_test_support/http_peer.hpp"
#include "common_test_support/log_capture.hpp"
#include "runtime_test_support/virtual_session_time.hpp"

namespace {

namespace asio = boost::asio;
namespace session = bv_gateway_runtime::session;
using namespace std::chrono_literals;
using bv_gateway_runtime::ExchangeBundle;
using bv_gateway_runtime::Executor;
using json = nlohmann::json;
using session::SessionConfig;
using test_support::HttpPeer;
using test_support::LogCapture;
using test_support::VirtualSessionTime;
using Clock = std::chrono::steady_clock;

// Exercises how a session gets its connection settings and how it waits between attempts.
// Resolution runs against a scripted HTTP peer that answers this route, and the tests read the
// result as one line of text, then count requests to tell a cached bundle from a new exchange.
// Copies of the settings share their credential cache, park length and monitor, so effects of
// resolving a copy are visible through the original. Cache, park and recheck rules are checked
// with explicit or virtual times; the sleep and park tests use the real steady clock.
constexpr std::string_view kRoute = "POST /device/gateway/authority-token";

// A successful exchange answer. The body is serialized to a string because the peer sends it as
// is. Its URL, display and connector differ from those in paired, which lets a test see which
// source won.
json bundle_answer(std::string token, std::uint64_t expires_in = 600,
                   std::string url = "wss://bundle.example/ws") {
    return {{"status", 200},
            {"body", json{{"token", token},
                          {"authority_url", url},
                          {"display_id", "bundle-display"},
                          {"connector_id", "bundle-connector"},
                          {"expires_in", expires_in}}
                         .dump()}};
}

// Settings that have to exchange a device token for a bundle, as no static token is set. An empty
// URL means that the bundle's authority URL is used.
SessionConfig paired(const std::string& base, std::string url = "") {
    SessionConfig settings;
    settings.authority_url = std::move(url);
    settings.display_id = "configured-display";
    settings.connector_id = "configured-connector";
    settings.exchange = session::ExchangeCreds(base, "device-token");
    return settings;
}

// "token url display connector", "revoked" or "failed: chain".
std::string outcome_text(const session::ResolveResult& result) {
    if (const auto* settings = std::get_if<SessionConfig>(&result)) {
        return settings->token + " " + settings->authority_url + " " + settings->display_id + " " +
               settings->connector_id;
    }
    const auto& error = std::get<session::ResolveError>(result);
    if (std::holds_alternative<session::ResolveError::Revoked>(error.kind)) return "revoked";
    return "failed: " + std::get<session::ResolveError::Failed>(error.kind).error.one_line();
}

class Resolution : public ::testing::Test {
protected:
    // Resolves a clone, yet callers check the monitor and the cache on the settings they passed
    // in, which works because the clone shares both.
    std::string resolve(const SessionConfig& settings) {
        return outcome_text(executor_.block_on(session::resolve_connection(settings.clone())));
    }

    Executor executor_{Executor::Options{2, 1}};
};

// With a static token there is no exchange: the URL keeps its surrounding spaces, and the unlinked
// flag stays set since no successful exchange clears it. The expected text has three spaces before
// the URL, one separator plus its own two.
TEST_F(Resolution, StaticTokenSettingsComeBackUnchanged) {
    SessionConfig settings;
    settings.authority_url = "  ws://a/ ";
    settings.token = "static";
    settings.display_id = "d";
    settings.connector_id = "c";
    settings.monitor.set_unlinked(true);
    EXPECT_EQ(resolve(settings), "static   ws://a/  d c");
    EXPECT_TRUE(settings.monitor.unlinked());
}

// Both a real exchange and a cache hit must clear the unlinked flag and reset the park length, so
// the two are dirtied again before the second resolve.
TEST_F(Resolution, ExchangeAnswersAndTheCache) {
    HttpPeer peer(json{{kRoute, json::array({bundle_answer("first"), bundle_answer("second")})}});
    // The trailing slash must not spoil the request path, since the peer's script is keyed by the
    // exact route.
    auto settings = paired(peer.origin() + "/");
    settings.monitor.set_unlinked(true);
    (void)settings.exchange->next_park();
    EXPECT_EQ(resolve(settings), "first wss://bundle.example/ws bundle-display bundle-connector");
    EXPECT_FALSE(settings.monitor.unlinked());
    EXPECT_EQ(settings.exchange->park_base_secs(), 0u);
    // Fresh: the copy shares the cache, so no second request.
    settings.monitor.set_unlinked(true);
    (void)settings.exchange->next_park();
    // Still "first" although the peer has "second" ready: the 600 s bundle is fresh for 300 s.
    EXPECT_EQ(resolve(settings.clone()), "first wss://bundle.example/ws bundle-display bundle-connector");
    EXPECT_TRUE(peer.wait_for_requests(1, std::chrono::seconds(5)));
    // The wait only proves that at least one request came; the exact size proves that the cache
    // hit sent none.
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_FALSE(settings.monitor.unlinked());
    EXPECT_EQ(settings.exchange->park_base_secs(), 0u);
    EXPECT_EQ(peer.requests()[0]["body"], R"({"device_token":"device-token"})");

    // Dropping the bundle forces an exchange even though it had not aged, so the next scripted
    // answer is used.
    settings.exchange->invalidate();
    EXPECT_EQ(resolve(settings), "second wss://bundle.example/ws bundle-display bundle-connector");
    EXPECT_TRUE(peer.wait_for_requests(2, std::chrono::seconds(5)));
    EXPECT_EQ(peer.requests().size(), 2u);
}

// Half of 0 or 1 second is 0 in whole seconds, so such a bundle is stale at the moment it arrives
// and each resolve has to exchange.
TEST_F(Resolution, ShortLivedBundlesAreNeverReused) {
    for (std::uint64_t expires_in : {0u, 1u}) {
        SCOPED_TRACE(expires_in);
        HttpPeer peer(json{{kRoute, json::array({bundle_answer("t", expires_in)})}});
        auto settings = paired(peer.origin());
        resolve(settings);
        resolve(settings);
        EXPECT_TRUE(peer.wait_for_requests(2, std::chrono::seconds(5)));
        EXPECT_EQ(peer.requests().size(), 2u);
    }
}

// A bundle is fresh while its age is below expires_in / 2 in integer division. For 3 s the limit
// is 1 s, not 1.5 s: 999 ms is fresh and 1 s is not. For 1 s the limit is 0, so even age zero is
// stale.
TEST(BundleCache, FreshWhileYoungerThanHalfItsLifetimeInWholeSeconds) {
    session::ExchangeCreds creds("https://edge.example", "dt");
    const auto fetched = Clock::now();
    struct Case {
        std::uint64_t expires_in;
        std::chrono::milliseconds age;
        bool fresh;
    };
    const Case cases[] = {
        {86400, 43199s + 999ms, true},
        {86400, 43200s, false},
        {600, 299s, true},
        {600, 300s, false},
        {3, 999ms, true},
        {3, 1s, false},
        {2, 0s, true},
        {1, 0s, false},
        {0, 0s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.expires_in) + " s at " + std::to_string(c.age.count()) + " ms");
        // Each store replaces the previous case's bundle. The fetch time and the query time are
        // both passed in, so a half-day age needs no waiting.
        creds.store_bundle(ExchangeBundle{"t", "u", "d", "c", c.expires_in}, fetched);
        EXPECT_EQ(creds.fresh_bundle(fetched + c.age).has_value(), c.fresh);
    }
}

// The peer plays five answers in order: a good bundle, a 410 (revoked), a 500, a body of the wrong
// shape, and a good bundle again. None of the failures may be cached or retried inside one
// resolve, so five resolves make exactly five requests.
TEST_F(Resolution, FailuresAndRevocationLeaveTheCacheAsItWas) {
    HttpPeer peer(json{
        {kRoute, json::array({bundle_answer("old", 2), json{{"status", 410}}, json{{"status", 500}},
                              json{{"status", 200}, {"body", "{\"token\":1}"}}, bundle_answer("new", 2)})}});
    auto settings = paired(peer.origin());
    auto time = std::make_shared<VirtualSessionTime>();
    settings.time = time;
    EXPECT_EQ(resolve(settings).substr(0, 4), "old ");
    // Half of 2 s is 1 s, so 1.1 s is enough to make the bundle stale. Without this step the next
    // resolve would return "old" again and never meet the 410.
    time->advance(1100ms);  // the bundle of 2 s is now too old to use
    settings.monitor.set_unlinked(true);
    EXPECT_EQ(resolve(settings), "revoked");
    // A revocation must not clear the flag the way a successful exchange does.
    EXPECT_TRUE(settings.monitor.unlinked());
    EXPECT_EQ(resolve(settings), "failed: exchange HTTP 500");
    // A search from position 0 is a prefix test; the rest of the message carries parser detail
    // that is not pinned.
    EXPECT_EQ(resolve(settings).rfind("failed: exchange response shape", 0), 0u);
    EXPECT_EQ(resolve(settings).substr(0, 4), "new ");
    EXPECT_TRUE(peer.wait_for_requests(5, std::chrono::seconds(5)));
    EXPECT_EQ(peer.requests().size(), 5u);
}

TEST_F(Resolution, UnreachableEdgeFails) {
    // Port 1 on the loopback address normally has no listener, so the connection fails quickly
    // without outside network access.
    auto settings = paired("http://127.0.0.1:1");
    EXPECT_EQ(resolve(settings).rfind("failed: exchange unreachable", 0), 0u);
}

// Blank means nothing but white space, including white space outside ASCII. The check does not
// trim: a URL with content is used with its spaces intact.
TEST_F(Resolution, ConfiguredUrlIsUsedUnlessBlank) {
    // One scripted answer serves all four cases, as the peer goes on giving its last answer.
    HttpPeer peer(json{{kRoute, json::array({bundle_answer("t", 0)})}});
    struct Case {
        std::string configured;
        std::string used;
    };
    const Case cases[] = {
        {"", "wss://bundle.example/ws"},
        {"   ", "wss://bundle.example/ws"},
        {"\t\xe2\x80\x83\xc2\xa0", "wss://bundle.example/ws"},
        {" ws://mine/ ", " ws://mine/ "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        auto resolved = executor_.block_on(session::resolve_connection(paired(peer.origin(), c.configured)));
        ASSERT_TRUE(std::holds_alternative<SessionConfig>(resolved));
        EXPECT_EQ(std::get<SessionConfig>(resolved).authority_url, c.used);
    }
}

// The base doubles from 60 s to 1920 s, and the next doubling, 3840 s, is held at 3600 s. Each
// park lies within ten percent of its base, so the first is between 54000 and 66000 ms. The stored
// base excludes that random part; otherwise the error would build up from park to park.
TEST(RevokedPark, GrowsToAnHourWithinTenPercentAndResets) {
    SessionConfig settings;
    settings.exchange = session::ExchangeCreds("https://edge.example", "dt");
    const std::uint64_t bases[] = {60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
    for (int round = 0; round < 2; ++round) {
        for (std::uint64_t base : bases) {
            SCOPED_TRACE(base);
            const auto park = session::next_revoked_park(settings);
            EXPECT_GE(park.count(), static_cast<std::int64_t>(base * 900));
            EXPECT_LE(park.count(), static_cast<std::int64_t>(base * 1100));
            EXPECT_EQ(settings.exchange->park_base_secs(), base);
        }
        session::reset_revoked_park(settings);
        EXPECT_EQ(settings.exchange->park_base_secs(), 0u);
    }

    // Without exchange credentials there is nowhere to keep a growing base, so the park is exactly
    // 60 s every time.
    SessionConfig static_token;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(session::next_revoked_park(static_token), 60s);
    session::reset_revoked_park(static_token);  // nothing to reset
}

// Resetting before each draw keeps the base at 60 s. With lengths spread evenly over 54 to 66 s,
// 400 draws would practically never miss the outer 2 s at either end, so a failure points to a
// narrowed or one-sided spread.
TEST(RevokedPark, LengthsSpreadOverTheWholeRange) {
    session::ExchangeCreds creds("https://edge.example", "dt");
    std::int64_t low = std::numeric_limits<std::int64_t>::max();
    std::int64_t high = 0;
    for (int i = 0; i < 400; ++i) {
        creds.reset_park();
        const auto park = creds.next_park().count();
        low = std::min(low, park);
        high = std::max(high, park);
    }
    EXPECT_LT(low, 56'000);
    EXPECT_GT(high, 64'000);
}

// Converting a huge count of seconds to milliseconds, or adding it to a time point, would overflow
// and could give a deadline in the past. Both helpers saturate at the maximum instead, and a
// negative wait gives a deadline of now.
TEST(Heartbeat, SecondsBeyondTheDurationRangeAreHeld) {
    EXPECT_EQ(session::heartbeat_from_seconds(0), 0ms);
    EXPECT_EQ(session::heartbeat_from_seconds(10), 10s);
    EXPECT_EQ(session::heartbeat_from_seconds(std::numeric_limits<std::uint64_t>::max()),
              std::chrono::milliseconds::max());
    EXPECT_EQ(session::deadline_after(Clock::now(), session::heartbeat_from_seconds(~0ull)),
              Clock::time_point::max());
    const auto now = Clock::now();
    EXPECT_EQ(session::deadline_after(now, std::chrono::milliseconds::max()), Clock::time_point::max());
    EXPECT_EQ(session::deadline_after(now, -5s), now);
    EXPECT_EQ(session::deadline_after(now, 5s), now + 5s);
}

// A request is honoured at most once per 10 s, and taking it consumes it. The window runs from the
// last honoured request: after the one at 10 s, 19.999 s is refused and 20 s accepted.
TEST(Monitor, RecheckWindowCountsFromTheLastHonouredRequest) {
    session::SessionMonitor monitor;
    const auto t0 = Clock::now();
    EXPECT_TRUE(monitor.request_recheck(t0));
    EXPECT_TRUE(monitor.take_recheck_request());
    EXPECT_FALSE(monitor.take_recheck_request());
    EXPECT_FALSE(monitor.request_recheck(t0 + 9900ms));
    EXPECT_FALSE(monitor.take_recheck_request());
    EXPECT_TRUE(monitor.request_recheck(t0 + 10s));
    EXPECT_FALSE(monitor.request_recheck(t0 + 19s + 999ms));  // the refusal at 9.9 s moved nothing
    EXPECT_TRUE(monitor.request_recheck(t0 + 20s));
}

// Reporting a disconnect keeps the error so that it can still be shown; only a successful connect
// clears it. Writes go through the copy and reads through the original to prove that they share
// one record.
TEST(Monitor, ConnectedClearsTheErrorAndCopiesShareTheRecord) {
    session::SessionMonitor monitor;
    auto copy = monitor;
    EXPECT_FALSE(monitor.connected());
    EXPECT_EQ(monitor.last_error(), std::nullopt);
    copy.set_error("connect failed");
    copy.set_connected(false);
    EXPECT_EQ(monitor.last_error(), "connect failed");
    copy.set_connected(true);
    EXPECT_TRUE(monitor.connected());
    EXPECT_EQ(monitor.last_error(), std::nullopt);
    copy.set_unlinked(true);
    EXPECT_TRUE(monitor.unlinked());
}

class Waits : public ::testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> task) {
        return executor_.block_on(std::move(task));
    }

    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    session::SessionMonitor monitor_;
    // Real time, so the durations measured below are wall-clock waits and their upper bounds leave
    // slack for a loaded machine.
    std::shared_ptr<session::SessionTime> time_ = session::steady_session_time();
    Executor executor_{Executor::Options{2, 1}};
};

// The stop flag is polled, so a sleep may overrun the stop by up to kStopCheckStep; the extra 200
// ms is scheduling slack. The flag stays set for the park that follows, which must return at once
// with false because no recheck was requested.
TEST_F(Waits, StopEndsASleepOrAParkWithinAStep) {
    std::thread stopper([this] {
        std::this_thread::sleep_for(300ms);
        stop_->store(true);
    });
    const auto started = Clock::now();
    executor_.block_on(session::stop_aware_sleep(*time_, std::chrono::milliseconds::max(), stop_));
    EXPECT_LT(Clock::now() - started, 300ms + session::kStopCheckStep + 200ms);
    stopper.join();

    const auto park_started = Clock::now();
    EXPECT_FALSE(executor_.block_on(session::park_sleep(*time_, 3600s, stop_, monitor_)));
    EXPECT_LT(Clock::now() - park_started, 100ms);
}

TEST_F(Waits, SleepsForItsDuration) {
    const auto started = Clock::now();
    // Only a lower bound is checked: sleeping in steps must not add up to less than the requested
    // time.
    executor_.block_on(session::stop_aware_sleep(*time_, 600ms, stop_));
    EXPECT_GE(Clock::now() - started, 600ms);
}

TEST_F(Waits, RecheckEndsAParkWithItsLogLineOnlyWhileParked) {
    LogCapture log;
    ASSERT_TRUE(monitor_.request_recheck());  // honoured before the park: the park ends at its first look
    const auto started = Clock::now();
    EXPECT_TRUE(executor_.block_on(session::park_sleep(*time_, 3600s, stop_, monitor_)));
    EXPECT_LT(Clock::now() - started, 100ms);
    EXPECT_NE(log.all_text().find(
                  "info bv_gateway_runtime::session: pairing recheck requested — re-exchanging now"),
              std::string::npos);

    // Taken at the end of a park: true, without the line.
    LogCapture quiet;
    // The requested time lies 11 s ahead to get past the 10 s window opened by the first request.
    // The thread is joined before the park starts, so the request is already pending then.
    std::thread requester([this] {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(monitor_.request_recheck(Clock::now() + 11s));
    });
    requester.join();
    // With stop set, the park ends because of the stop, but it still takes the pending request and
    // returns true, so the request isn't lost. No re-exchange is announced in the log.
    stop_->store(true);
    EXPECT_TRUE(executor_.block_on(session::park_sleep(*time_, 3600s, stop_, monitor_)));
    EXPECT_EQ(quiet.all_text().find("pairing recheck requested"), std::string::npos);
}

}  // namespace
