// WebTransport connections and ping rounds against our test server, over
// real QUIC on loopback.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bvtime_sync/transport/native_wt.hpp"
#include "sync_test_support/io_run.hpp"
#include "common_test_support/log_capture.hpp"
#include "sync_test_support/test_certificates.hpp"
#include "sync_test_support/wt_test_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bvtime_sync::NativeWebTransport;
using bvtime_sync::PingRoundResult;
using test_support::run_io;
using test_support::WtServerKnobs;
using test_support::WtTestServer;
using Clock = std::chrono::steady_clock;

// Uses the self-signed certificate, which is why the tests pass true for skip_cert_verify when
// they expect a connection. The one connect that passes false expects a verification failure.
WtTestServer make_server(WtServerKnobs knobs = {}) {
    const auto& certs = test_support::test_certificates();
    return WtTestServer(certs.self_cert, certs.self_key, knobs);
}

// Waits on the coroutine's own executor, so the transport's timers and socket work go on
// meanwhile; a blocking thread sleep would stop them. The wait can also be cancelled, which lets
// it serve as one side of an || race.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// The last three fields are the expected result. In every case of the table they add up to count:
// each ping ends as an exchange, a failure or a timeout.
struct RoundCase {
    const char* name;
    WtServerKnobs knobs;
    std::uint64_t count;
    std::chrono::milliseconds timeout;
    std::size_t exchanges;
    std::uint64_t failed;
    std::uint64_t timed_out;
};

// Starts from default knobs and applies one change, so that a case states only where it departs
// from a normal server. Returning by value lets it be used inside the table initialisers.
WtServerKnobs knobs_with(auto change) {
    WtServerKnobs knobs;
    change(knobs);
    return knobs;
}

TEST(NativeWebTransportTest, PingCountsUnderEachServerBehaviour) {
    // With drop_every 2, three of six pings are answered and the other three run into the 300 ms
    // timeout. With malformed_every 2, four pings give two exchanges and two failures, and nothing
    // is left to time out. The two delay cases lie on either side of their limits: 50 ms against
    // 1000 ms, and 400 ms against 100 ms.
    const std::vector<RoundCase> cases = {
        {"every reply", {}, 5, 1000ms, 5, 0, 0},
        {"no reply at all", knobs_with([](auto& k) { k.drop_all = true; }), 4, 200ms, 0, 0, 4},
        {"every second reply lost", knobs_with([](auto& k) { k.drop_every = 2; }), 6, 300ms, 3, 0, 3},
        {"duplicated replies", knobs_with([](auto& k) { k.duplicate = true; }), 5, 1000ms, 5, 0, 0},
        // A malformed reply uses up one expected reply.
        {"every second reply 27 bytes", knobs_with([](auto& k) { k.malformed_every = 2; }), 4, 1000ms, 2, 2,
         0},
        {"40-byte replies", knobs_with([](auto& k) { k.reply_size = 40; }), 3, 1000ms, 3, 0, 0},
        {"a stray reply before each", knobs_with([](auto& k) { k.stale_reply_first = true; }), 4, 1000ms, 4,
         0, 0},
        {"replies 50 ms late within the timeout", knobs_with([](auto& k) { k.reply_delay = 50ms; }), 3,
         1000ms, 3, 0, 0},
        {"replies after the timeout", knobs_with([](auto& k) { k.reply_delay = 400ms; }), 3, 100ms, 0, 0, 3},
        {"no pings", {}, 0, 1000ms, 0, 0, 0},
    };
    for (const RoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own server, so knobs that act on every second ping start counting
        // afresh.
        WtTestServer server = make_server(c.knobs);
        // The lambda captures by reference and its coroutine reads c and server through those
        // captures. That holds because run_io does not return before the coroutine has ended,
        // while both are still in scope.
        run_io([&]() -> asio::awaitable<void> {
            auto connected = co_await NativeWebTransport::connect(server.url(), true, 3000ms);
            if (!connected) ADD_FAILURE() << connected.error().to_string();
            // ADD_FAILURE only records the failure and goes on, so the coroutine has to leave by
            // itself before value() is used. ASSERT_TRUE is no substitute, as its plain return
            // does not compile in a coroutine.
            if (!connected) co_return;
            NativeWebTransport transport = std::move(connected).value();
            const PingRoundResult result = co_await transport.ping_parallel(c.count, c.timeout);
            EXPECT_EQ(result.exchanges.size(), c.exchanges);
            EXPECT_EQ(result.failed, c.failed);
            EXPECT_EQ(result.timed_out, c.timed_out);
            for (const auto& exchange : result.exchanges) {
                EXPECT_LE(exchange.t1, exchange.t4);
                EXPECT_EQ(std::string(exchange.region.begin(), exchange.region.end()), "tst");
            }
        });
    }
}

TEST(NativeWebTransportTest, LateRepliesOfAnEarlierRoundAreIgnored) {
    // The delay of 150 ms is far above the first round's 20 ms timeout and far below the second
    // round's 1000 ms. The first four replies are due about 150 ms after the start, when the
    // second round has been waiting for some 130 ms; its own three follow about 20 ms later.
    WtTestServer server = make_server(knobs_with([](auto& k) { k.reply_delay = 150ms; }));
    run_io([&]() -> asio::awaitable<void> {
        auto connected = co_await NativeWebTransport::connect(server.url(), true, 3000ms);
        if (!connected) ADD_FAILURE() << connected.error().to_string();
        if (!connected) co_return;
        NativeWebTransport transport = std::move(connected).value();
        const PingRoundResult first = co_await transport.ping_parallel(4, 20ms);
        EXPECT_EQ(first.timed_out, 4u);
        // The first round's replies arrive during the second, which waits long enough for its own.
        const PingRoundResult second = co_await transport.ping_parallel(3, 1000ms);
        // Exactly three: a late reply taken for an exchange would change this count, and one taken
        // for a bad reply would show up in failed below.
        EXPECT_EQ(second.exchanges.size(), 3u);
        EXPECT_EQ(second.failed, 0u);
        EXPECT_EQ(second.timed_out, 0u);
    });
}

TEST(NativeWebTransportTest, ASessionThatEndsFailsWaitingAndLaterPings) {
    // The ways a session can end. The two close capsule cases differ only in whether the server
    // also finishes the stream, and they alone are expected to log a code and a reason.
    struct DeathCase {
        const char* name;
        WtServerKnobs::Death death;
        bool close_capsule_fin;
        bool logs_close_reason;
    };
    const std::vector<DeathCase> cases = {
        {"close capsule", WtServerKnobs::Death::CloseCapsule, true, true},
        {"close capsule, stream left open", WtServerKnobs::Death::CloseCapsule, false, true},
        {"session stream reset", WtServerKnobs::Death::ResetStream, true, false},
        {"connection close", WtServerKnobs::Death::CloseConnection, true, false},
        {"server falls silent until the idle timeout", WtServerKnobs::Death::Silence, true, false},
    };
    for (const DeathCase& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture capture;
        WtTestServer server = make_server(knobs_with([&](auto& k) {
            k.death = c.death;
            k.close_capsule_fin = c.close_capsule_fin;
            // Pings 1 and 2 belong to the first round and are answered; ping 3 is the first of the
            // second round and sets off the end. This way the session is known to work before it
            // dies.
            k.die_at_ping = 3;
            // Needed by the silent case, where only the idle timeout can reveal the end. At 600 ms
            // it comes well before the 4000 ms bound checked below.
            k.idle_timeout = 600ms;
        }));
        run_io([&]() -> asio::awaitable<void> {
            auto connected = co_await NativeWebTransport::connect(server.url(), true, 3000ms);
            if (!connected) ADD_FAILURE() << connected.error().to_string();
            if (!connected) co_return;
            NativeWebTransport transport = std::move(connected).value();
            // Still a healthy round in spite of the variable's name: both pings come before the
            // one that ends the session.
            const PingRoundResult dying = co_await transport.ping_parallel(2, 1000ms);
            EXPECT_EQ(dying.exchanges.size(), 2u);
            const auto started = Clock::now();
            const PingRoundResult died = co_await transport.ping_parallel(3, 5000ms);
            EXPECT_EQ(died.exchanges.size(), 0u);
            // Pings caught by the end of the session count as failed and not as timed out, because
            // the round stops before its deadline.
            EXPECT_EQ(died.failed, 3u);
            EXPECT_EQ(died.timed_out, 0u);
            EXPECT_TRUE(died.closed);
            // The round's own deadline is 5000 ms, so finishing within 4000 ms shows that the end
            // of the session stopped it.
            EXPECT_LT(Clock::now() - started, 4000ms) << "the end of the session was not noticed";
            const auto again = Clock::now();
            const PingRoundResult after = co_await transport.ping_parallel(2, 1000ms);
            EXPECT_EQ(after.failed, 2u);
            EXPECT_EQ(after.timed_out, 0u);
            EXPECT_TRUE(after.closed);
            // Half of the round's 1000 ms timeout, so a round that waited for replies on the dead
            // connection would not pass.
            EXPECT_LT(Clock::now() - again, 500ms) << "a round on a closed connection fails at once";
        });
        const bool logged =
            capture.all_text().find(
                R"(info bvtime_sync::sync: WebTransport session closed by the server: code 7, reason "bye")") !=
            std::string::npos;
        // Compared in both directions: the line must appear for the close capsules and must be
        // missing for the other endings. The log is read after run_io has returned, when the
        // client has finished its work.
        EXPECT_EQ(logged, c.logs_close_reason) << capture.all_text();
    }
}

// A slow handshake leaves a long round-trip estimate, and with it a slow
// pacer: pings it holds back wait for their turn instead of failing.
TEST(NativeWebTransportTest, AfterASlowHandshakeEveryPingOfTheFirstBurstGoesOut) {
    WtTestServer server = make_server(knobs_with([](auto& k) { k.handshake_delay = 150ms; }));
    run_io([&]() -> asio::awaitable<void> {
        auto connected = co_await NativeWebTransport::connect(server.url(), true, 5000ms);
        if (!connected) ADD_FAILURE() << connected.error().to_string();
        if (!connected) co_return;
        NativeWebTransport transport = std::move(connected).value();
        // Taken after connecting and subtracted later, so that only pings of this round are
        // counted.
        const unsigned before = server.pings_received();
        const PingRoundResult first = co_await transport.ping_parallel(10, 3000ms);
        EXPECT_EQ(first.exchanges.size(), 10u);
        EXPECT_EQ(first.failed, 0u);
        EXPECT_EQ(first.timed_out, 0u);
        // Ten exchanges alone would not rule out extra datagrams; the server's own count shows
        // that ten pings arrived, no more and no fewer.
        EXPECT_EQ(server.pings_received() - before, 10u);
    });
}

TEST(NativeWebTransportTest, KeepAliveHoldsTheSessionOpenPastTheServersIdleTimeout) {
    WtTestServer server = make_server(knobs_with([](auto& k) { k.idle_timeout = 800ms; }));
    run_io([&]() -> asio::awaitable<void> {
        auto connected = co_await NativeWebTransport::connect(server.url(), true, 3000ms);
        if (!connected) ADD_FAILURE() << connected.error().to_string();
        if (!connected) co_return;
        NativeWebTransport transport = std::move(connected).value();
        // Two and a half times the server's 800 ms idle timeout, with no pings sent by the test.
        // Without keep-alive traffic the server would have ended the session by then, and the
        // round below would get no replies.
        co_await sleep_for(2000ms);
        const PingRoundResult result = co_await transport.ping_parallel(3, 1000ms);
        EXPECT_EQ(result.exchanges.size(), 3u);
    });
}

// One connect that must fail, with the words its error has to contain. The text is searched for
// within the error's detail, so a case need not give the whole message.
struct ConnectFailure {
    const char* name;
    WtServerKnobs knobs;
    bool skip_cert_verify;
    std::string url_override;  // empty: the server's URL
    std::string expected_text;
};

TEST(NativeWebTransportTest, ConnectFailuresFailAtOnceWithTheirText) {
    // Every case but one skips certificate verification. With it on, the self-signed certificate
    // would fail the TLS handshake first and hide the failure the case is about.
    const std::vector<ConnectFailure> cases = {
        {"scheme is not https", {}, true, "http://127.0.0.1:1/ping", "unsupported URL scheme 'http'"},
        {"URL without a host", {}, true, "https:///ping", "URL has no host"},
        {"CONNECT answered 404", knobs_with([](auto& k) { k.connect_status = 404; }), true, "",
         "the server refused the WebTransport session with status 404"},
        {"plain HTTP/3 server", knobs_with([](auto& k) { k.announce_webtransport = false; }), true, "",
         "the server does not offer extended CONNECT"},
        {"no QUIC datagrams", knobs_with([](auto& k) { k.accept_datagrams = false; }), true, "",
         "the server does not accept QUIC datagrams"},
        {"self-signed certificate with verification on",
         {},
         false,
         "",
         "TLS handshake failed: certificate verification failed"},
        {"server without h3", knobs_with([](auto& k) { k.alpn = "h3-29"; }), true, "",
         "no application protocol in common: h3 refused"},
    };
    for (const ConnectFailure& c : cases) {
        SCOPED_TRACE(c.name);
        WtTestServer server = make_server(c.knobs);
        // The cases with a bad URL use their own text and ignore the server, which is started all
        // the same to keep the loop uniform.
        const std::string url = c.url_override.empty() ? server.url() : c.url_override;
        run_io([&]() -> asio::awaitable<void> {
            const auto started = Clock::now();
            auto connected = co_await NativeWebTransport::connect(url, c.skip_cert_verify, 3000ms);
            // Half of the 3000 ms limit, so an attempt that merely ran into its timeout cannot
            // pass as a prompt failure.
            EXPECT_LT(Clock::now() - started, 1500ms);
            EXPECT_FALSE(connected.ok());
            // EXPECT_FALSE does not stop the coroutine, so an unexpected success has to leave
            // here, before error() is read.
            if (connected) co_return;
            EXPECT_EQ(connected.error().kind(), bvtime_sync::TransportError::Kind::ConnectionFailed);
            EXPECT_NE(connected.error().detail().find(c.expected_text), std::string::npos)
                << connected.error().to_string();
        });
    }
}

TEST(NativeWebTransportTest, ASilentPeerTimesOutAtTheDeadlineAndNotBefore) {
    asio::io_context holder;
    // A bound socket that nobody reads: the system accepts the datagrams and no answer comes back.
    // A port with no socket could be reported as unreachable and end the attempt early, before the
    // deadline under test. The socket must stay in scope until the attempt is over.
    asio::ip::udp::socket silent(holder, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ping";
    run_io([&]() -> asio::awaitable<void> {
        const auto started = Clock::now();
        auto connected = co_await NativeWebTransport::connect(url, true, 700ms);
        const auto elapsed = Clock::now() - started;
        EXPECT_FALSE(connected.ok());
        if (connected) co_return;
        EXPECT_EQ(connected.error().to_string(), "connection failed: connect timeout");
        // The clock starts before connect is called, so the measured time cannot be shorter than
        // the wait itself; any value under 700 ms means the attempt gave up early.
        EXPECT_GE(elapsed, 700ms);
        EXPECT_LT(elapsed, 2500ms);  // generous: a loaded machine under a sanitizer
    });
}

TEST(NativeWebTransportTest, ADroppedAttemptStopsAtOnceAndLeavesNothingRunning) {
    asio::io_context holder;
    asio::ip::udp::socket silent(holder, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ping";
    // Started outside run_io, so the bound at the end covers the clean-up after the race as well
    // as the race itself.
    const auto started = Clock::now();
    // run_io returns only once nothing is left on the io_context: no timer,
    // socket reader or retransmission of the abandoned attempt.
    run_io([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer give_up(co_await asio::this_coro::executor, 100ms);
        auto attempt = NativeWebTransport::connect(url, true, 3000ms);
        // When the 100 ms timer finishes first, the operator cancels the connect and waits for it
        // to end before giving the outcome. Index 1 is the timer, the second operand.
        auto outcome = co_await (std::move(attempt) || give_up.async_wait(asio::use_awaitable));
        EXPECT_EQ(outcome.index(), 1u);
    });
    // The attempt's own limit is 3000 ms, so a leftover timer that ran on to that deadline would
    // hold run_io back and exceed this bound.
    EXPECT_LT(Clock::now() - started, 1000ms);
}

// A round its caller gives up on (a stopping engine) ends at once, not at
// its deadline, and the connection then closes as usual.
TEST(NativeWebTransportTest, ARoundGivenUpByItsCallerEndsAtOnceAndTheCloseStillGoesOut) {
    // With no replies at all, the round can end only by its 5 s deadline or by being cancelled, so
    // the timer is sure to win the race.
    WtTestServer server = make_server(knobs_with([](auto& k) { k.drop_all = true; }));
    run_io([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto connected = co_await NativeWebTransport::connect(server.url(), true, 3000ms);
        if (!connected) ADD_FAILURE() << connected.error().to_string();
        if (!connected) co_return;
        NativeWebTransport transport = std::move(connected).value();
        const auto started = Clock::now();
        // The transport is not part of the race, only its round is; it remains available
        // afterwards for the orderly shut_down.
        auto outcome = co_await (transport.ping_parallel(5, 5000ms) || sleep_for(100ms));
        EXPECT_EQ(outcome.index(), 1u);
        EXPECT_LT(Clock::now() - started, 2500ms) << "the round ran on towards its 5 s deadline";
        // Awaited inside the coroutine, while the io_context is still running and can send the
        // close.
        co_await transport.shut_down();
    });
    const auto end = Clock::now() + 5s;
    // The server may notice the close a little after the client has finished, so its count is
    // polled for up to 5 s and not read just once.
    while (server.connections_ended() == 0 && Clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.connections_ended(), 1u);
}

TEST(NativeWebTransportTest, ConnectLogsTheAttemptAndTheSuccess) {
    WtTestServer server = make_server();
    test_support::LogCapture capture(spdlog::level::info);
    run_io([&]() -> asio::awaitable<void> {
        // Goes through connect_wt, while the other tests here call NativeWebTransport::connect
        // directly.
        auto connected = co_await bvtime_sync::connect_wt(server.url(), true, 3000ms);
        EXPECT_TRUE(connected.ok());
    });
    // Both lines form a single string, so they must follow each other directly and in this order;
    // other lines may come before or after them.
    const std::string expected = "info bvtime_sync::sync: Connecting WebTransport to " + server.url() +
                                 "\ninfo bvtime_sync::sync: WebTransport connected\n";
    EXPECT_NE(capture.all_text().find(expected), std::string::npos) << capture.all_text();
}

TEST(NativeWebTransportTest, OffsetOfTheServersClockIsMeasured) {
    constexpr std::int64_t kOffsetNs = 1'234'567;  // the server's clock runs 1.234567 ms ahead
    WtTestServer server = make_server(knobs_with([](auto& k) { k.clock_offset_ns = kOffsetNs; }));
    run_io([&]() -> asio::awaitable<void> {
        auto connected = co_await NativeWebTransport::connect(server.url(), true, 3000ms);
        if (!connected) ADD_FAILURE() << connected.error().to_string();
        if (!connected) co_return;
        NativeWebTransport transport = std::move(connected).value();
        std::vector<std::int64_t> errors;
        for (int round = 0; round < 5; ++round) {
            PingRoundResult result = co_await transport.ping_parallel(10, 1000ms);
            // Comes before the loop because the loop dereferences offset_ns without checking that
            // it holds a value. It is also why result is not const.
            result.sanitize();
            for (const auto& exchange : result.exchanges)
                errors.push_back(*exchange.offset_ns() - kOffsetNs);
        }
        // Five rounds of ten pings give at most 50 values, so up to ten may be missing on a busy
        // machine.
        EXPECT_GE(errors.size(), 40u);
        // The check above does not stop the coroutine, and front, back and the median need at
        // least one element.
        if (errors.empty()) co_return;
        std::sort(errors.begin(), errors.end());
        // With 50 values this is index 25, the upper of the two middle ones. The median keeps a
        // few exchanges delayed by the scheduler from deciding the test; the minimum and maximum
        // are only printed.
        const std::int64_t median = errors[errors.size() / 2];
        std::printf("loopback offset error over WebTransport: median %lld ns, min %lld ns, max %lld ns\n",
                    static_cast<long long>(median), static_cast<long long>(errors.front()),
                    static_cast<long long>(errors.back()));
        // The limit of 100,000 ns is small beside the offset of 1,234,567 ns: a client that took
        // the offset for zero would be wrong by the full 1,234,567 ns and fail.
        EXPECT_LT(std::llabs(median), 100'000) << "median offset error above 100 us";
    });
}

}  // namespace
