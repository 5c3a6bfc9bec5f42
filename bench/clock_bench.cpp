// Reference-clock reads on the real-time path: the manual clock's now_ref_ms,
// the published clock's prediction, and the synchronised clock's read (the
// disciplined flag, then the prediction in ms). Each single-threaded and
// with 8 reader threads while a writer publishes at 1 kHz. Last, the
// synchronised clock itself (BvtimeClock::now_ref_ms), locked onto a stand-in
// service that answers every ping at once, its engine running beside the
// readers.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bv_gateway_runtime/clock/bvtime_clock.hpp"
#include "bv_gateway_runtime/clock/manual_clock.hpp"
#include "bvtime_sync/clock/synced_clock.hpp"

namespace {

bvtime_sync::SyncedClock& published_clock() {
    static bvtime_sync::SyncedClock clock;
    return clock;
}

// Publishes every millisecond while it lives, as the sync engine would at
// its fastest.
class Writer {
public:
    Writer()
        : thread_([this] {
              auto next = std::chrono::steady_clock::now();
              std::int64_t k = 0;
              while (!stop_.load(std::memory_order_relaxed)) {
                  published_clock().publish({1'000 + (k++ % 7), 1e-6, 0.1, true});
                  next += std::chrono::milliseconds(1);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~Writer() {
        stop_.store(true, std::memory_order_relaxed);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Thread 0 runs the writer around the timed loop; the loop's start and end
// are barriers for all reader threads.
template <class Read>
void with_writer(benchmark::State& state, Read read) {
    std::unique_ptr<Writer> writer;
    if (state.thread_index() == 0) {
        published_clock().publish({1'000, 1e-6, 0.1, true});
        writer = std::make_unique<Writer>();
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(read());
    writer.reset();
}

void BM_ManualClockNow(benchmark::State& state) {
    static const std::shared_ptr<bv_gateway_runtime::RefClock> clock =
        std::make_shared<bv_gateway_runtime::ManualClock>(0.0);
    for (auto _ : state)
        benchmark::DoNotOptimize(clock->now_ref_ms());
}

void BM_PublishedClockPredict(benchmark::State& state) {
    with_writer(state, [] { return published_clock().synced_now_predicted_ns(); });
}

void BM_SynchronisedClockNowMs(benchmark::State& state) {
    with_writer(state, []() -> std::optional<double> {
        const bvtime_sync::SyncedClock& clock = published_clock();
        if (!clock.is_disciplined()) return std::nullopt;
        return static_cast<double>(clock.synced_now_predicted_ns()) / 1'000'000.0;
    });
}

// A service 25 ms ahead of this machine that answers at once.
class InstantService final : public bvtime_sync::TransportStandIn {
public:
    bvtime_sync::TransportKind kind() const override { return bvtime_sync::TransportKind::WebTransport; }
    boost::asio::awaitable<bvtime_sync::PingRoundResult> ping_parallel(std::uint64_t count,
                                                                       std::chrono::milliseconds) override {
        bvtime_sync::PingRoundResult round;
        const auto& time = bvtime_sync::platform::system_time_source();
        for (std::uint64_t i = 0; i < count; ++i) {
            bvtime_sync::RawExchange exchange;
            exchange.t1 = time->realtime_ns();
            exchange.t2 = exchange.t1 + 25'000'000 + 50'000;
            exchange.t3 = exchange.t2 + 10'000;
            exchange.t4 = exchange.t1 + 110'000;
            exchange.region = {'b', 'e', 'n'};
            round.exchanges.push_back(exchange);
        }
        co_return round;
    }
};

class InstantEnvironment final : public bvtime_sync::EngineEnvironment {
public:
    std::shared_ptr<const bvtime_sync::platform::TimeSource> time_source() const override {
        return bvtime_sync::platform::system_time_source();
    }
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    boost::asio::awaitable<bvtime_sync::ConnectOutcome> connect_wt(std::string, bool,
                                                                   std::chrono::milliseconds) override {
        co_return bvtime_sync::EngineTransport(std::make_unique<InstantService>());
    }
    boost::asio::awaitable<bvtime_sync::ConnectOutcome> connect_ws(std::string,
                                                                   std::chrono::milliseconds) override {
        co_return bvtime_sync::TransportError::ConnectionFailed("not offered");
    }
    std::uint64_t draw_jitter_seed() override { return 1; }
};

// A synchronised clock whose engine runs on a thread of its own until the
// benchmark ends.
class LockedBvtimeClock {
public:
    LockedBvtimeClock() {
        bv_gateway_runtime::BvtimeClockConfig config;
        config.wt_url = "https://bench.test/ping";
        bv_gateway_runtime::BvtimeClock::World world{
            [this](boost::asio::awaitable<void> task) {
                boost::asio::co_spawn(io_, std::move(task), boost::asio::detached);
            },
            std::make_shared<InstantEnvironment>(),
            {.apex = "bench.test", .further = "", .fallback = "fallback.bench.test"}};
        clock_ = bv_gateway_runtime::BvtimeClock::start(config, std::move(world));
        thread_ = std::thread([this] { io_.run(); });
        while (!clock_->now_ref_ms())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LockedBvtimeClock() {
        clock_->stop();
        thread_.join();
    }
    const bv_gateway_runtime::RefClock& clock() const { return *clock_; }

private:
    boost::asio::io_context io_;
    std::shared_ptr<bv_gateway_runtime::BvtimeClock> clock_;
    std::thread thread_;
};

void BM_BvtimeClockNow(benchmark::State& state) {
    static LockedBvtimeClock locked;
    for (auto _ : state)
        benchmark::DoNotOptimize(locked.clock().now_ref_ms());
}

BENCHMARK(BM_ManualClockNow)->Threads(1)->Threads(8);
BENCHMARK(BM_PublishedClockPredict)->Threads(1)->Threads(8);
BENCHMARK(BM_SynchronisedClockNowMs)->Threads(1)->Threads(8);
BENCHMARK(BM_BvtimeClockNow)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
