// LTC audio callbacks: how long a render or capture callback takes against
// its period, and how far the synthesiser's frame edges stray from the
// timeline over a long run with a jittery clock.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "audio_test_support.hpp"
#include "bv_gateway_runtime/audio/ltc_capture.hpp"
#include "bv_gateway_runtime/audio/ltc_synth.hpp"
#include "libltc_audio.hpp"

namespace {

using namespace bv_gateway_runtime;
using brenovalt_mtc::FrameRate;

constexpr double kSampleRate = 48000.0;
constexpr std::size_t kBuffer = 256;
constexpr double kPeriodUs = kBuffer / kSampleRate * 1e6;

// The first callbacks make the setup and meet the engine's first answers;
// the durations after them are what a running stream sees. A preempted
// callback on a busy machine shows in the maximum, hence the 99.9th percentile.
void report_durations(benchmark::State& state, std::vector<double> took_us) {
    took_us.erase(took_us.begin(), took_us.begin() + std::min<std::ptrdiff_t>(16, std::ssize(took_us)));
    std::sort(took_us.begin(), took_us.end());
    state.counters["max_us"] = took_us.back();
    state.counters["p999_us"] = took_us[took_us.size() * 999 / 1000];
    state.counters["period_us"] = kPeriodUs;
}

void BM_RenderCallback(benchmark::State& state) {
    auto clock = std::make_shared<audio_test::SetClock>();
    auto context = std::make_shared<audio::RealtimeContext>();
    audio::LtcSynthOptions options;
    options.channels = 2;
    options.leg = "Speakers";
    audio::LtcSynth<float> synth(options, audio_test::rolling_ltc_engine(FrameRate::Fps30), clock, context);
    std::vector<float> buffer(2 * kBuffer);
    double now = 1000.0;
    std::vector<double> took_us;
    took_us.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        clock->set(now);
        const auto begin = std::chrono::steady_clock::now();
        synth.fill(std::span<float>(buffer), audio::StreamTiming{0.0, kBuffer / kSampleRate});
        const auto took = std::chrono::steady_clock::now() - begin;
        took_us.push_back(std::chrono::duration<double, std::micro>(took).count());
        benchmark::DoNotOptimize(buffer.data());
        now += kBuffer / kSampleRate * 1000.0;
    }
    report_durations(state, took_us);
}
BENCHMARK(BM_RenderCallback)->Iterations(60000);

void BM_CaptureCallback(benchmark::State& state) {
    ltc_test::LibltcSignal signal;
    signal.frame_count = 300;
    const auto audio = ltc_test::render_with_libltc(signal);
    auto clock = std::make_shared<audio_test::SetClock>();
    clock->set(100.0);
    auto context = std::make_shared<audio::RealtimeContext>();
    auto [tx, rx] = audio::LtcObsChannel::make(4096);
    audio::LtcCapture<float> capture(1, kSampleRate, std::nullopt, clock, std::move(tx), context);
    std::size_t at = 0;
    std::vector<double> took_us;
    took_us.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        if (at + kBuffer > audio.samples.size()) at = 0;
        const auto begin = std::chrono::steady_clock::now();
        capture.process(std::span<const float>(audio.samples.data() + at, kBuffer),
                        audio::StreamTiming{1.0, 0.99});
        const auto took = std::chrono::steady_clock::now() - begin;
        took_us.push_back(std::chrono::duration<double, std::micro>(took).count());
        at += kBuffer;
        while (rx.try_receive()) {
        }
    }
    report_durations(state, took_us);
}
BENCHMARK(BM_CaptureCallback)->Iterations(60000);

// Ten minutes at 30 fps with clock readings jittered by up to the argument
// (in microseconds): the
// largest distance, in samples, between a frame's first sample and the
// moment the timeline reaches that frame, and the realignments after the
// first frame.
void BM_SynthFrameEdges(benchmark::State& state) {
    for (auto _ : state) {
        auto clock = std::make_shared<audio_test::SetClock>();
        auto context = std::make_shared<audio::RealtimeContext>();
        audio::LtcSynthOptions options;
        options.leg = "Speakers";
        audio::LtcSynth<float> synth(options, audio_test::rolling_ltc_engine(FrameRate::Fps30), clock,
                                     context);
        std::mt19937 random(7);
        const double jitter_ms = static_cast<double>(state.range(0)) / 1000.0;
        std::uniform_real_distribution<double> jitter(-jitter_ms, jitter_ms);
        std::vector<float> buffer(kBuffer);
        const double frame_ms = 1000.0 / 30.0;
        const double lead_ms = kBuffer / kSampleRate * 1000.0;
        double worst = 0.0;
        std::optional<double> next_start;  // in samples, of the frame after the last one seen
        std::optional<std::int64_t> last_anchor;
        std::int64_t realigns = 0;
        const std::size_t buffers = static_cast<std::size_t>(600.0 * kSampleRate / kBuffer);
        for (std::size_t b = 0; b < buffers; ++b) {
            const double true_ms = 1000.0 + static_cast<double>(b * kBuffer) / kSampleRate * 1000.0;
            clock->set(true_ms + jitter(random));
            synth.fill(std::span<float>(buffer), audio::StreamTiming{0.0, lead_ms / 1000.0});
            if (!next_start) {
                const auto first =
                    std::find_if(buffer.begin(), buffer.end(), [](float s) { return s != 0.0f; });
                if (first != buffer.end())
                    next_start = static_cast<double>(b * kBuffer + (first - buffer.begin()));
            }
            if (next_start && synth.anchor() != last_anchor && last_anchor) {
                if (*synth.anchor() != *last_anchor + 1) ++realigns;
                // Frame c = anchor - 1 started at next_start.
                const double c = static_cast<double>(*synth.anchor() - 1);
                const double ideal = ((c * frame_ms) - lead_ms) / 1000.0 * kSampleRate;
                worst = std::max(worst, std::abs(*next_start - ideal));
                *next_start += static_cast<double>(synth.frame().size());
            }
            last_anchor = synth.anchor();
        }
        state.counters["edge_err_samples"] = worst;
        state.counters["realigns"] = static_cast<double>(realigns);
    }
}
BENCHMARK(BM_SynthFrameEdges)->Arg(0)->Arg(20)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
