/*
 * Runs connect_ws against loopback servers and checks how a connection attempt ends: opened,
 * refused, timed out, cancelled or stopped by certificate verification. The attempt coroutine is
 * the shared path: it awaits connect_ws, times it and reduces the outcome to an Attempt.
 * run_bounded drives that coroutine and returns a value that may be empty, so the tests assert on
 * it before reading any field. A log capture has to exist before the attempt starts, since the
 * connecting line is expected first.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bvtime_sync/transport/connect.hpp"
#include "sync_test_support/edge_server.hpp"
#include "common_test_support/log_capture.hpp"
#include "sync_test_support/run_bounded.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"
#include "sync_test_support/test_certificates.hpp"
#include "sync_test_support/ws_time_peer.hpp"

namespace bvtime_sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::EdgeServer;
using test_support::run_bounded;
using test_support::WsTimePeer;

// The default kind is WebTransport on purpose useful: a check for WebSocket passes only if the
// kind was really copied from an opened connection.
struct Attempt {
    bool opened = false;
    TransportKind kind = TransportKind::WebTransport;
    std::string error;
    Clock::duration elapsed{};
};

// Takes the URL by value so that the coroutine frame owns it; one test creates the awaitable first
// and awaits it on a later line. The connection itself is a local, so it does not outlive the
// attempt, and only the plain facts in Attempt reach the caller.
asio::awaitable<Attempt> attempt(std::string url, std::chrono::milliseconds timeout) {
    const auto start = Clock::now();
    auto connected = co_await connect_ws(std::move(url), timeout);
    Attempt out;
    out.elapsed = Clock::now() - start;
    if (connected) {
        out.opened = true;
        out.kind = connected->kind();
    } else {
        out.error = connected.error().to_string();
        // EXPECT rather than ASSERT, because the ASSERT macros contain a plain return, which a
        // coroutine may not have.
        EXPECT_EQ(connected.error().kind(), TransportError::Kind::ConnectionFailed);
    }
    co_return out;
}

// A port of 127.0.0.1 on which nothing listens.
std::uint16_t closed_port() {
    asio::io_context context;
    // Port 0 makes the system pick a free port. The acceptor is destroyed on return, so the port
    // number outlives the listener.
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

TEST(ConnectWs, OpensAPlainWebSocketAndLogsBothLines) {
    WsTimePeer peer;
    // The checks below index the lines from 0, so nothing else may log between this capture and
    // the attempt.
    test_support::LogCapture log;
    const auto got = run_bounded(attempt(peer.url(), 3000ms));
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->opened) << got->error;
    EXPECT_EQ(got->kind, TransportKind::WebSocket);

    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2U) << log.all_text();
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    EXPECT_EQ(lines[0].target, "bvtime_sync::sync");
    EXPECT_EQ(lines[0].text, "Connecting WebSocket to " + peer.url());
    EXPECT_EQ(lines[1].level, spdlog::level::info);
    EXPECT_EQ(lines[1].target, "bvtime_sync::sync");
    EXPECT_EQ(lines[1].text, "WebSocket connected");
}

TEST(ConnectWs, ClientErrorsFailAtOnceWithTheirOwnText) {
    EdgeServer refusing(EdgeServer::Behaviour::RefuseUpgrade);
    // Kept in a variable because both the URL and the expected error must name the same port.
    const std::string refused_port = std::to_string(closed_port());
    struct Case {
        std::string url;
        // Only the start of the message is compared, since some endings, such as the reason for a
        // refused connection, are left open.
        std::string error_start;
    };
    const Case cases[] = {
        {"https://127.0.0.1:1/time", "connection failed: unsupported URL scheme: https (expected ws or wss)"},
        {"not a url", "connection failed: invalid URL: "},
        {"ws:///time", "connection failed: URL has no host"},
        {"ws://127.0.0.1:99999/", "connection failed: invalid port number: 99999"},
        {"ws://127.0.0.1:" + refused_port + "/",
         "connection failed: connecting to 127.0.0.1:" + refused_port + ": "},
        {refusing.url(), "connection failed: HTTP error: 403 Forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A new capture for each case, so the count of one line below is not raised by earlier
        // cases.
        test_support::LogCapture log;
        const auto got = run_bounded(attempt(c.url, 10000ms));
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->opened);
        // rfind with position 0 can match only at the very start, so a result of 0 means "starts
        // with" and anything else is npos.
        EXPECT_EQ(got->error.rfind(c.error_start, 0), 0U) << got->error;
        EXPECT_LT(got->elapsed, 5s);  // long before the 10 s limit
        // Only the attempt line: failures are the caller's to log.
        ASSERT_EQ(log.lines().size(), 1U) << log.all_text();
        EXPECT_EQ(log.lines()[0].text, "Connecting WebSocket to " + c.url);
    }
}

TEST(ConnectWs, AServerThatNeverUpgradesTimesOutAtTheDeadlineNeverBefore) {
    EdgeServer silent(EdgeServer::Behaviour::NeverUpgrade);
    // The same server as a wss URL: stuck in the TLS handshake instead.
    const std::string tls_url = "wss" + silent.url().substr(2);
    // Two different limits for one URL show that the deadline follows the argument: a fixed 300 ms
    // would fail the lower bound of the 700 ms case.
    const std::pair<std::string, std::chrono::milliseconds> cases[] = {
        {silent.url(), 300ms},
        {silent.url(), 700ms},
        {tls_url, 300ms},
    };
    for (const auto& [url, limit] : cases) {
        SCOPED_TRACE(url);
        const auto got = run_bounded(attempt(url, limit));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->error, "connection failed: connect timeout");
        EXPECT_GE(got->elapsed, limit);
        EXPECT_LT(got->elapsed, limit + 5s);  // generous: a loaded machine under a sanitizer
    }
    // Each half-open connection was closed when its attempt gave up. On a
    // loaded machine an attempt can reach its limit before its connection is
    // even made, so the count is of the connections the server accepted.
    EXPECT_TRUE(silent.wait_for_every_client_to_close(5s)) << silent.accepted() << " accepted";
}

TEST(ConnectWs, CancellingAnAttemptClosesItsConnectionAtOnce) {
    using namespace asio::experimental::awaitable_operators;
    EdgeServer silent(EdgeServer::Behaviour::NeverUpgrade);
    // The URL is a parameter and not a capture: parameters are kept in the coroutine frame, while
    // captures stay in the lambda object.
    auto raced = [](std::string url) -> asio::awaitable<Clock::duration> {
        const auto start = Clock::now();
        asio::steady_timer give_up(co_await asio::this_coro::executor, 200ms);
        auto connecting = attempt(std::move(url), 30000ms);
        auto waiting = give_up.async_wait(asio::use_awaitable);
        // The || operator finishes when one side succeeds, but first cancels the other and waits
        // for it to end. Index 0 would be the attempt, index 1 is the timer. The measured time
        // therefore includes how long connect_ws takes to react to the cancellation.
        const auto winner = co_await (std::move(connecting) || std::move(waiting));
        EXPECT_EQ(winner.index(), 1U);
        co_return Clock::now() - start;
    };
    const auto elapsed = run_bounded(raced(silent.url()));
    ASSERT_TRUE(elapsed);
    EXPECT_LT(*elapsed, 10s);  // not the 30 s connect limit
    EXPECT_TRUE(silent.wait_for_client_closes(1, 5s));
}

TEST(ConnectWs, WssVerifiesTheServerAgainstTheTrustStoreAlways) {
    // Set before the first attempt and held to the end of the test, so every case sees the same
    // trust store and differs only in the server's certificate.
    test_support::ScopedEnv trust{"SSL_CERT_FILE", test_support::test_certificates().ca_cert.string()};
    struct Case {
        WsTimePeer::Tls tls;
        std::string error_part;  // empty: connects
    };
    const Case cases[] = {
        {WsTimePeer::Tls::Good, ""},
        {WsTimePeer::Tls::Untrusted, "certificate verify failed"},
        {WsTimePeer::Tls::WrongHost, "hostname mismatch"},
    };
    for (const auto& c : cases) {
        WsTimePeer peer(nlohmann::json::object(), c.tls);
        SCOPED_TRACE(peer.url());
        const auto got = run_bounded(attempt(peer.url(), 5000ms));
        ASSERT_TRUE(got);
        if (c.error_part.empty()) {
            EXPECT_TRUE(got->opened) << got->error;
        } else {
            EXPECT_FALSE(got->opened);
            EXPECT_EQ(got->error.rfind("connection failed: tls handshake: ", 0), 0U) << got->error;
            // The reason is searched for anywhere in the text, while the check above ties the
            // failure to the TLS handshake and not to an earlier step.
            EXPECT_NE(got->error.find(c.error_part), std::string::npos) << got->error;
        }
    }
}

}  // namespace
}  // namespace bvtime_sync
