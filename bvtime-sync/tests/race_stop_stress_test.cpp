// Stopping the connect race while its WebTransport and WebSocket attempts are
// in flight, hundreds of times, on a pool of threads, against peers that
// refuse, stall the handshake or answer late. Each stop reaches the race
// while its strand is busy for a moment, as on a loaded machine, so that
// attempts ending just then have finished by the time the stop reaches them.
// Under the sanitizers a stop that outlives what it points into shows as a
// report or a crash.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "bvtime_sync/sync/race.hpp"
#include "sync_test_support/edge_server.hpp"
#include "sync_test_support/test_certificates.hpp"
#include "sync_test_support/wt_test_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using bvtime_sync::Endpoint;
using bvtime_sync::RaceOutcome;
using bvtime_sync::RaceSettings;
using test_support::EdgeServer;

constexpr int kLanes = 4;
constexpr int kStopsPerLane = 100;

// A TCP port of 127.0.0.1 with nothing listening: connecting is refused.
unsigned short refused_tcp_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Races run one after another on one lane: each is stopped a few
// milliseconds in, and the next starts once the stopped one has returned.
class Lane {
public:
    Lane(asio::io_context& io, std::vector<Endpoint> endpoints, RaceSettings settings, unsigned seed)
        : io_(io), endpoints_(std::move(endpoints)), settings_(settings), random_(seed) {}

    // False when a stopped race did not return in time.
    bool run(int stops) {
        for (int i = 0; i < stops; ++i) {
            if (!start_and_stop()) return false;
        }
        return true;
    }

private:
    struct Race {
        asio::cancellation_signal stop;
        std::mutex mutex;
        std::condition_variable ended_cv;
        bool ended = false;
    };

    bool start_and_stop() {
        auto race = std::make_shared<Race>();
        auto strand = asio::make_strand(io_);
        asio::co_spawn(
            strand, bvtime_sync::connect_endpoints(bvtime_sync::system_environment(), endpoints_, settings_),
            asio::bind_cancellation_slot(race->stop.slot(), [race](std::exception_ptr, RaceOutcome) {
                std::lock_guard lock(race->mutex);
                race->ended = true;
                race->ended_cv.notify_all();
            }));
        std::this_thread::sleep_for(std::chrono::microseconds(random_() % 6000));
        const auto busy = std::chrono::microseconds(random_() % 3000);
        asio::post(strand, [race, busy] {
            std::this_thread::sleep_for(busy);
            race->stop.emit(asio::cancellation_type::terminal);
        });
        std::unique_lock lock(race->mutex);
        return race->ended_cv.wait_for(lock, 10s, [&] { return race->ended; });
    }

    asio::io_context& io_;
    std::vector<Endpoint> endpoints_;
    RaceSettings settings_;
    std::minstd_rand random_;
};

// A WebTransport attempt whose name resolution is still waiting to be taken
// up when its deadline passes and its race is stopped: the race's strand is
// kept busy from the moment the resolve has started (the attempt starts
// inside the busy handler) until after the deadline, so the resolve's result
// and the deadline's expiry are both queued behind it, the result first. The
// attempt then ends at once, and whatever the expiry's handler touches must
// still be there when it runs after it.
TEST(RaceStopStress, StoppingTheRaceAsAResolveMeetsItsDeadlineIsSafe) {
    spdlog::default_logger();
    asio::io_context silent_io;
    asio::ip::udp::socket silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
    Endpoint stalled;
    stalled.id = "stalled";
    stalled.wt = fmt::format("https://127.0.0.1:{}/ping", silent.local_endpoint().port());
    RaceSettings settings;
    settings.connect_timeout = 2ms;
    settings.skip_cert_verify = true;
    const std::vector<Endpoint> endpoints{stalled};

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < 3; ++i)
        pool.emplace_back([&io] { io.run(); });

    struct Race {
        asio::cancellation_signal stop;
        std::mutex mutex;
        std::condition_variable ended_cv;
        bool ended = false;
    };
    int stuck = 0;
    for (int i = 0; i < 200 && stuck == 0; ++i) {
        auto race = std::make_shared<Race>();
        auto strand = asio::make_strand(io);
        asio::post(strand, [&, race, strand] {
            // Started from the strand, the race runs here up to the resolve.
            asio::co_spawn(strand, bvtime_sync::connect_endpoints(bvtime_sync::system_environment(), endpoints, settings),
                           asio::bind_cancellation_slot(race->stop.slot(), [race](std::exception_ptr, RaceOutcome) {
                               std::lock_guard lock(race->mutex);
                               race->ended = true;
                               race->ended_cv.notify_all();
                           }));
            std::this_thread::sleep_for(settings.connect_timeout + 3ms);
            race->stop.emit(asio::cancellation_type::terminal);
        });
        std::unique_lock lock(race->mutex);
        if (!race->ended_cv.wait_for(lock, 10s, [&] { return race->ended; })) ++stuck;
    }
    EXPECT_EQ(stuck, 0) << "a stopped race did not return";

    work.reset();
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!io.stopped() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(io.stopped()) << "attempts were still running long after their races were stopped";
    io.stop();
    for (auto& thread : pool)
        thread.join();
}

TEST(RaceStopStress, StoppingTheRaceMidConnectIsSafe) {
    // The program makes its logger before any thread starts; so does this
    // test, whose first log lines come from the pool's threads.
    spdlog::default_logger();
    const auto& certs = test_support::test_certificates();
    test_support::WtTestServer webtransport(certs.self_cert, certs.self_key);
    EdgeServer answers(EdgeServer::Behaviour::Answer);
    EdgeServer refuses_upgrade(EdgeServer::Behaviour::RefuseUpgrade);
    EdgeServer never_upgrades(EdgeServer::Behaviour::NeverUpgrade);
    // A UDP socket that never reads: a WebTransport handshake to it stalls.
    asio::io_context silent_io;
    asio::ip::udp::socket silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto refused = refused_tcp_port();

    auto endpoint = [](std::string id, std::optional<std::string> wt, std::optional<std::string> ws) {
        Endpoint e;
        e.id = std::move(id);
        e.wt = std::move(wt);
        e.ws = std::move(ws);
        return e;
    };
    const std::vector<Endpoint> endpoints{
        endpoint("refused", fmt::format("https://127.0.0.1:{}/ping", refused),
                 fmt::format("ws://127.0.0.1:{}/ping", refused)),
        endpoint("stalled", fmt::format("https://127.0.0.1:{}/ping", silent.local_endpoint().port()),
                 never_upgrades.url()),
        endpoint("late", webtransport.url(), refuses_upgrade.url()),
        endpoint("answers", std::nullopt, answers.url()),
    };
    RaceSettings settings;
    settings.connect_timeout = 300ms;
    settings.head_start = 1ms;
    settings.stagger = 1ms;
    settings.skip_cert_verify = true;

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < 3; ++i)
        pool.emplace_back([&io] { io.run(); });

    std::atomic<int> stuck{0};
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
        lanes.emplace_back([&, lane] {
            Lane runner(io, endpoints, settings, 7919U * static_cast<unsigned>(lane + 1));
            if (!runner.run(kStopsPerLane)) ++stuck;
        });
    }
    for (auto& lane : lanes)
        lane.join();
    EXPECT_EQ(stuck.load(), 0) << "a stopped race did not return";

    // The abandoned attempts end within their connect timeout.
    work.reset();
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!io.stopped() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(io.stopped()) << "attempts were still running long after their races were stopped";
    io.stop();
    for (auto& thread : pool)
        thread.join();
}

}  // namespace
