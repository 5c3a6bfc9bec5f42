// Our WebTransport client against a server we did not write: quic-go's
// HTTP/3 server from Debian (tests/peers/quicgo_wt_peer), answering pings
// with a known offset. Deadlines are generous for a loaded machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "bvtime_sync/sync/engine.hpp"
#include "bvtime_sync/transport/native_wt.hpp"
#include "common_test_support/child_process.hpp"
#include "sync_test_support/engine_sim.hpp"
#include "sync_test_support/io_run.hpp"
#include "sync_test_support/quicgo_peer.hpp"
#include "common_test_support/log_capture.hpp"
#include "sync_test_support/test_certificates.hpp"
#include "sync_test_support/ws_time_peer.hpp"
#include "common_test_support/test_tools.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bvtime_sync::NativeWebTransport;
using bvtime_sync::PingRoundResult;
using Clock = std::chrono::steady_clock;

// 37.2 ms, handed to the WebSocket peer below. The checks against the quic-go peer expect the same
// figure, written there as 37.2.
constexpr std::int64_t kOffsetNs = 37'200'000;

#ifdef RZ_QUICGO_PEER
constexpr const char* kPeerProgram = RZ_QUICGO_PEER;
#else
// With no peer built the path is null, which SKIP_WITHOUT_PEER tests for. Each test calls that
// macro before it makes a peer, so the null never reaches a constructor.
constexpr const char* kPeerProgram = nullptr;
#endif

// Built only where Go and Debian's quic-go sources were present when cmake ran.
#define SKIP_WITHOUT_PEER()                                                                   \
    RZ_NEEDS_TEST_TOOL(kPeerProgram != nullptr,                                               \
                       "the quic-go peer (golang-go, golang-github-lucas-clemente-quic-go-dev; " \
                       "re-run cmake)")

// Fills in the program path so that a test names only the knobs it changes.
class QuicGoPeer : public test_support::QuicGoPeer {
public:
    explicit QuicGoPeer(Knobs knobs) : test_support::QuicGoPeer(kPeerProgram, knobs) {}
};

// The offset of the exchange with the smallest round trip, in ms.
double best_offset_ms(const std::vector<bvtime_sync::RawExchange>& exchanges) {
    // A delay on one leg shifts a measured offset by at most half the round trip, so the shortest
    // exchange has the tightest bound. The list must not be empty, and its exchanges must hold
    // both a round trip and an offset, because the optionals are dereferenced unchecked.
    const auto best = std::min_element(exchanges.begin(), exchanges.end(),
                                       [](const auto& a, const auto& b) { return *a.rtt_ns() < *b.rtt_ns(); });
    return static_cast<double>(*best->offset_ns()) / 1e6;
}

TEST(QuicGoInteropTest, AfterASlowHandshakeEveryPingIsAnsweredWithTheServicesOffset) {
    SKIP_WITHOUT_PEER();
    QuicGoPeer peer({.handshake_delay_ms = 150});
    std::vector<bvtime_sync::RawExchange> all;
    test_support::run_io([&]() -> asio::awaitable<void> {
        auto connected = co_await NativeWebTransport::connect(peer.url(), true, 10'000ms);
        if (!connected) ADD_FAILURE() << connected.error().to_string();
        // A coroutine can't use the plain return inside gtest's ASSERT macros, so the failure is
        // recorded first and the body is then left with co_return.
        if (!connected) co_return;
        NativeWebTransport transport = std::move(connected).value();
        for (int round = 0; round < 5; ++round) {
            const PingRoundResult result = co_await transport.ping_parallel(10, 3000ms);
            EXPECT_EQ(result.exchanges.size(), 10u) << "round " << round;
            EXPECT_EQ(result.failed, 0u) << "round " << round;
            EXPECT_FALSE(result.closed);
            // Exchanges from all five rounds are pooled, giving the offset check up to 5 x 10 = 50
            // candidates for the shortest round trip.
            all.insert(all.end(), result.exchanges.begin(), result.exchanges.end());
        }
    });
    // Compares the server's own count with the client's. The wait allows for a count that trails
    // the last answer.
    EXPECT_TRUE(peer.wait_for_pings(50, 5s)) << "the server received " << peer.pings() << " of 50 pings";
    // Stops here when the connect failed, since best_offset_ms can't take an empty list.
    ASSERT_FALSE(all.empty());
    EXPECT_NEAR(best_offset_ms(all), 37.2, 0.5);
}

TEST(QuicGoInteropTest, ADataFramedCloseCapsuleEndsTheSessionWithItsCodeAndReason) {
    SKIP_WITHOUT_PEER();
    // Capturing starts before the peer and the connection exist, so the close message looked for
    // at the end can't be missed.
    test_support::LogCapture capture;
    // The limit equals the size of the first round: all three pings are answered, and the second
    // round then meets the close.
    QuicGoPeer peer({.close_after = 3});
    test_support::run_io([&]() -> asio::awaitable<void> {
        auto connected = co_await NativeWebTransport::connect(peer.url(), true, 10'000ms);
        if (!connected) ADD_FAILURE() << connected.error().to_string();
        if (!connected) co_return;
        NativeWebTransport transport = std::move(connected).value();
        const PingRoundResult answered = co_await transport.ping_parallel(3, 3000ms);
        EXPECT_EQ(answered.exchanges.size(), 3u);
        const auto started = Clock::now();
        const PingRoundResult after = co_await transport.ping_parallel(2, 3000ms);
        EXPECT_TRUE(after.closed);
        EXPECT_EQ(after.exchanges.size(), 0u);
        // Less than the 3000 ms ping timeout, so passing means the round was ended by the close
        // and not by its pings running out of time.
        EXPECT_LT(Clock::now() - started, 2500ms);
    });
    EXPECT_NE(capture.all_text().find(
                  R"(info bvtime_sync::sync: WebTransport session closed by the server: code 7, reason "bye")"),
              std::string::npos)
        << capture.all_text();
}

TEST(QuicGoInteropTest, TheEngineLocksOnTheServicesClock) {
    SKIP_WITHOUT_PEER();
    test_support::LogCapture capture;
    QuicGoPeer peer({.handshake_delay_ms = 150});
    bvtime_sync::SyncConfig config;
    config.hosts = {.apex = "127.0.0.1", .further = "", .fallback = "localhost"};
    config.endpoints = {bvtime_sync::Endpoint{.id = "quic-go", .wt = peer.url(), .group = 0}};
    config.skip_cert_verify = true;
    bvtime_sync::SyncEngine engine(config);
    asio::io_context io;
    bool finished = false;
    // The completion handler writes to a local by reference, so the io context must not run again
    // once this scope has ended. It also drops the exception, so a run that throws still counts as
    // finished.
    asio::co_spawn(asio::make_strand(io), engine.run(nullptr), [&](std::exception_ptr) { finished = true; });
    const auto end = Clock::now() + 30s;
    // The context runs only on this thread, in 20 ms slices, so the engine's coroutine is
    // suspended while the condition reads its state. Both parts are required: the monitoring phase
    // and a locked convergence.
    while (!(engine.phase() == bvtime_sync::EnginePhase::Monitoring && engine.convergence().locked()) &&
           Clock::now() < end)
        io.run_for(20ms);
    EXPECT_TRUE(engine.convergence().locked()) << capture.all_text();
    EXPECT_EQ(engine.active_kind(), bvtime_sync::TransportKind::WebTransport);
    // An offset measured over a round trip is off by at most half of it,
    // whatever the server's own stack adds on either way; the estimate is
    // built from the samples kept.
    const bvtime_sync::ClockUpdate update = engine.current_update();
    ASSERT_FALSE(engine.sample_log().empty());
    // The largest round trip is used because the estimate may draw on any kept sample, not just
    // the best one.
    std::int64_t widest_rtt_ns = 0;
    for (const auto& sample : engine.sample_log())
        widest_rtt_ns = std::max(widest_rtt_ns, sample.rtt_ns());
    const double error_ms = update.offset_ms - 37.2;
    // Dividing by 2e6 halves the round trip and turns nanoseconds into milliseconds in one step. A
    // widest round trip of 400'000 ns allows 0.2 ms, plus 0.01 ms of slack, so 0.21 ms in all.
    EXPECT_LE(std::abs(error_ms), static_cast<double>(widest_rtt_ns) / 2e6 + 0.01);
    std::printf("quic-go peer: locked offset %.3f ms (error %+.3f ms), best round trip %.3f ms, widest %.3f ms\n",
                update.offset_ms, error_ms, update.min_rtt_ms.value_or(-1.0),
                static_cast<double>(widest_rtt_ns) / 1e6);
    // Exactly one such line means calibration began once and lost no ping in its first round. A
    // restart would log round 0 again.
    EXPECT_EQ(test_support::count_of(capture.all_text(), "calib round 0: 10 samples, 0 failed"), 1u);
    engine.cancel_handle().cancel();
    // Cancelling only asks the engine to stop. The context has to keep running for the coroutine
    // to unwind while the engine it uses still exists.
    const auto stop_end = Clock::now() + 10s;
    while (!finished && Clock::now() < stop_end)
        io.run_for(20ms);
    EXPECT_TRUE(finished);
}

// A server that closes every connection right after accepting its session,
// or after answering a round and a bit, costs one connection: the engine
// falls back to WebSocket on the same endpoint after one back-off and stays
// there.
TEST(QuicGoInteropTest, AServerThatClosesEachConnectionEarlyLeavesTheEngineOnWebSocket) {
    SKIP_WITHOUT_PEER();
    struct Case {
        const char* name;
        QuicGoPeer::Knobs knobs;
        const char* lost;
    };
    // The first case cuts the connection 10 ms after it is accepted. The second answers 12 pings,
    // a round of ten and two of the next, so the connection has worked before it is lost. Each
    // carries the log text that tells its kind of loss.
    const Case cases[] = {
        {"at once", {.close_connection_after_ms = 10}, "Transport lost before its first exchange (connection closed)"},
        {"after 12 pings", {.close_after = 12}, "ms after connecting, before a monitoring round proved it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture capture(spdlog::level::info);
        QuicGoPeer peer(c.knobs);
        // Serves the same offset as the peer above, so changing transport doesn't change the time
        // being followed.
        test_support::WsTimePeer websocket(nlohmann::json{{"offset_ns", kOffsetNs}});
        bvtime_sync::SyncConfig config;
        config.hosts = {.apex = "127.0.0.1", .further = "", .fallback = "localhost"};
        // One endpoint carries both addresses, so the fallback is a change of transport within it
        // and not a move to another endpoint.
        config.endpoints = {
            bvtime_sync::Endpoint{.id = "both", .wt = peer.url(), .ws = websocket.url(), .group = 0}};
        config.skip_cert_verify = true;
        bvtime_sync::SyncEngine engine(config);
        asio::io_context io;
        bool finished = false;
        asio::co_spawn(asio::make_strand(io), engine.run(nullptr), [&](std::exception_ptr) { finished = true; });
        auto run_until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
            const auto end = Clock::now() + limit;
            while (!done() && Clock::now() < end)
                io.run_for(20ms);
            // Asks once more after the loop, so a condition met during the last slice counts even
            // if the deadline passed with it.
            return done();
        };
        EXPECT_TRUE(run_until(
            [&] {
                // A lock alone isn't enough: it has to be held while WebSocket is the active
                // transport.
                return engine.convergence().locked() && engine.active_kind() == bvtime_sync::TransportKind::WebSocket;
            },
            30s))
            << capture.all_text();
        // Copied before the engine is cancelled, so nothing logged while it stops can affect the
        // counts and searches below.
        const std::string log = capture.all_text();
        // A second such line would mean that WebTransport was tried again after the loss.
        EXPECT_EQ(test_support::count_of(log, "Connecting WebTransport to"), 1u) << log;
        const auto lost = log.find(c.lost);
        ASSERT_NE(lost, std::string::npos) << log;
        // The search starts at the loss message, so the back-off must be logged after it. An
        // earlier line with the same text would not match.
        EXPECT_NE(log.find("endpoint 'both' via WebTransport counts as a failed connect; re-racing in 1000ms (attempt 1)",
                           lost),
                  std::string::npos)
            << log;
        engine.cancel_handle().cancel();
        // The engine, context and peers belong to this pass of the loop, so the run has to end
        // before they are destroyed.
        EXPECT_TRUE(run_until([&] { return finished; }, 10s));
    }
}

}  // namespace
