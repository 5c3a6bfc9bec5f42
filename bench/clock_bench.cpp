// Reference-clock reads on the real-time path: the manual clock's now_ref_ms,
// the published clock's prediction, and the synchronised clock's read (the
// disciplined flag, then the prediction in ms). Each single-threaded and
// with 8 reader threads while a writer publishes at 1 kHz.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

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

BENCHMARK(BM_ManualClockNow)->Threads(1)->Threads(8);
BENCHMARK(BM_PublishedClockPredict)->Threads(1)->Threads(8);
BENCHMARK(BM_SynchronisedClockNowMs)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
