// LTC capture decoding throughput: BitDecoder with bit assembly and word
// decoding, against libltc's own decoder on the same libltc-rendered audio
// (48 kHz, 30 fps, 5 s), in samples per second.

#include <benchmark/benchmark.h>
#include <ltc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "brenovalt_ltc/decoder.hpp"
#include "libltc_audio.hpp"
#include "ltc_bit_assembler.hpp"

namespace {

// One benchmark feeds a shared buffer sample by sample through a bit decoder, a word assembler and
// a frame decoder; the other hands libltc whole blocks and drains its queue. Both pass a frame
// count and a sample total to set_counters, from which the library derives a rate. RateKeeper
// collects the rates by function name during the run, and main divides them afterwards.
constexpr double kSampleRate = 48000.0;
constexpr double kFps = 30.0;
constexpr std::size_t kCallbackSamples = 512;

// Rendered on the first call and then kept. Both benchmarks call this before their timed loop, so
// rendering is not measured.
const std::vector<float>& rendered_audio() {
    static const std::vector<float> samples = [] {
        ltc_test::LibltcSignal signal;
        signal.sample_rate = kSampleRate;
        signal.fps = kFps;
        signal.frame_count = 150;
        signal.start.hours = 1;
        return ltc_test::render_with_libltc(signal).samples;
    }();
    return samples;
}

// The sample count is for one pass and is scaled up here, while frames already adds up over the
// run and is averaged: 1,500 frames in 10 passes show as 150.
void set_counters(benchmark::State& state, std::size_t samples, std::int64_t frames) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples));
    state.counters["frames_per_pass"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
}

void BM_BitDecoder(benchmark::State& state) {
    const std::vector<float>& samples = rendered_audio();
    std::int64_t frames = 0;
    for (auto _ : state) {
        // Fresh state for each pass, so bits from the buffer's end never run into its beginning.
        brenovalt_ltc::BitDecoder decoder;
        ltc_test::BitAssembler assembler;
        for (float sample : samples) {
            if (auto word = assembler.push(decoder.process_sample(sample))) {
                if (brenovalt_ltc::decoder::decode_ltc_frame(*word)) ++frames;
            }
        }
        benchmark::DoNotOptimize(frames);
    }
    set_counters(state, samples.size(), frames);
}

void BM_Libltc(benchmark::State& state) {
    // libltc's writer takes a mutable buffer.
    std::vector<float> samples = rendered_audio();
    // 48,000 / 30 gives libltc 1,600 samples per frame as its starting speed; its queue holds up
    // to 32 decoded frames.
    ltc_test::DecoderPtr decoder(ltc_decoder_create(static_cast<int>(kSampleRate / kFps), 32));
    std::int64_t frames = 0;
    ltc_off_t position = 0;
    LTCFrameExt frame;
    for (auto _ : state) {
        for (std::size_t at = 0; at < samples.size(); at += kCallbackSamples) {
            // The last block may be short: 1,000 samples go in as 512 and 488.
            const std::size_t count = std::min(kCallbackSamples, samples.size() - at);
            ltc_decoder_write_float(decoder.get(), samples.data() + at, count, position);
            // Runs on across passes, because this decoder is kept and sees them as one stream.
            position += static_cast<ltc_off_t>(count);
            while (ltc_decoder_read(decoder.get(), &frame) != 0)
                ++frames;
        }
        benchmark::DoNotOptimize(frames);
    }
    set_counters(state, samples.size(), frames);
}

BENCHMARK(BM_BitDecoder);
BENCHMARK(BM_Libltc);

// Prints as usual and keeps each benchmark's samples per second (the median
// when repetitions are asked for).
class RateKeeper : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Other aggregates carry the same function name and would overwrite the kept rate.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end()) rates[run.run_name.function_name] = rate->second.value;
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ours = reporter.rates.find("BM_BitDecoder");
    const auto theirs = reporter.rates.find("BM_Libltc");
    // A filter can leave one benchmark out, and then no ratio is printed.
    if (ours != reporter.rates.end() && theirs != reporter.rates.end() && theirs->second > 0.0) {
        std::printf("BitDecoder + assembly + decode: %.3g samples/s\n", ours->second);
        std::printf("libltc decoder:                 %.3g samples/s\n", theirs->second);
        std::printf("ratio (ours / libltc):          %.2f\n", ours->second / theirs->second);
    }
    return 0;
}
