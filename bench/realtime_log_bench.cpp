// What a real-time thread pays to log: one post into the lock-free queue.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "common/realtime_log.hpp"

namespace {

void discard_log_lines() {
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>()));
}

// Posts with room in the queue; the queue is emptied, untimed, as it fills.
void BM_Post(benchmark::State& state) {
    discard_log_lines();
    common::log::RealtimeLogQueue queue;
    std::uint64_t i = 0;
    for (auto _ : state) {
        if (i % (common::log::RealtimeLogQueue::kCapacity / 2) == 0) {
            state.PauseTiming();
            queue.drain();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(queue.post(spdlog::level::warn, "bv_gateway_runtime::audio",
                                            "underrun {} at {:.3} ms", ++i, 12.5));
    }
}
BENCHMARK(BM_Post);

// Posts into a full queue: the line is dropped and counted.
void BM_PostIntoFullQueue(benchmark::State& state) {
    discard_log_lines();
    common::log::RealtimeLogQueue queue;
    while (queue.post(spdlog::level::info, "t", "fill")) {
    }
    std::uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(queue.post(spdlog::level::warn, "bv_gateway_runtime::audio",
                                            "underrun {} at {:.3} ms", ++i, 12.5));
    }
}
BENCHMARK(BM_PostIntoFullQueue);

}  // namespace

BENCHMARK_MAIN();
