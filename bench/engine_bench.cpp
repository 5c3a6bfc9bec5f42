// Output engine costs on the emitter's and the audio thread's paths:
// pop_due at steady 10 ms polling with 1, 2 and 8 MTC legs (into a fresh
// vector, and into the emitter's reused one) and after a 200 ms gap, and
// position_now_for for an LTC leg.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bv_gateway_core/engine.hpp"

namespace {

using namespace bv_gateway_core;  // NOLINT(google-build-using-namespace)
using brenovalt_mtc::FrameRate;

OutputTimelineStart start_command() {
    OutputTimelineStart start;
    start.output_seq = 1;
    start.output.output_id = "out";
    start.output.output_class = OutputClass::General;
    start.anchor.timeline_id = "tl";
    start.anchor.brenovalt_reference_time_ms = 0;
    start.anchor.timeline_position_ms = 3600000;
    start.anchor.timeline_rate = 1.0;
    start.anchor.state = AnchorState::Playing;
    start.preroll_ms = 0;
    return start;
}

std::vector<OutputLeg> mtc_legs(std::int64_t count) {
    const FrameRate rates[] = {FrameRate::Fps25, FrameRate::Fps30, FrameRate::Fps24, FrameRate::Fps2997Df};
    std::vector<OutputLeg> legs;
    for (std::int64_t i = 0; i < count; ++i) {
        legs.push_back(OutputLeg{"IAC Driver Bus " + std::to_string(i + 1), OutputKind::Mtc, rates[i % 4]});
    }
    return legs;
}

OutputEngine started(const std::vector<OutputLeg>& legs) {
    OutputEngine engine;
    engine.apply_start(start_command(), legs, SourceClock{0.0, 0.0, 0, ClockLockState::Locked}, 0.0);
    engine.pop_due(0.0);
    return engine;
}

// One emitter pass every 10 ms of reference time.
void BM_PopDueSteady10ms(benchmark::State& state) {
    OutputEngine engine = started(mtc_legs(state.range(0)));
    double now = 0.0;
    std::size_t events = 0;
    for (auto _ : state) {
        now += 10.0;
        auto due = engine.pop_due(now);
        auto next = engine.next_due_ref_ms();
        events += due.size();
        benchmark::DoNotOptimize(due);
        benchmark::DoNotOptimize(next);
    }
    state.counters["events/call"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PopDueSteady10ms)->Arg(1)->Arg(2)->Arg(8);

// The emitter's pass: its vector reused from call to call.
void BM_PopDueSteady10msReusedVector(benchmark::State& state) {
    OutputEngine engine = started(mtc_legs(state.range(0)));
    std::vector<MidiEvent> due;
    double now = 0.0;
    std::size_t events = 0;
    for (auto _ : state) {
        now += 10.0;
        engine.pop_due(now, due);
        auto next = engine.next_due_ref_ms();
        events += due.size();
        benchmark::DoNotOptimize(due.data());
        benchmark::DoNotOptimize(next);
    }
    state.counters["events/call"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PopDueSteady10msReusedVector)->Arg(1)->Arg(2)->Arg(8);

// One emitter pass after 200 ms without one (about 20 overdue quarter frames per leg).
void BM_PopDueAfter200msGap(benchmark::State& state) {
    OutputEngine engine = started(mtc_legs(state.range(0)));
    double now = 0.0;
    std::size_t events = 0;
    for (auto _ : state) {
        now += 200.0;
        auto due = engine.pop_due(now);
        events += due.size();
        benchmark::DoNotOptimize(due);
    }
    state.counters["events/call"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PopDueAfter200msGap)->Arg(1)->Arg(2)->Arg(8);

// The LTC render callback's two engine calls per frame.
void BM_PositionNowFor(benchmark::State& state) {
    const std::string device = "Built-in Output (MacBook Pro Speakers)";
    std::vector<OutputLeg> legs = mtc_legs(2);
    legs.push_back(OutputLeg{device, OutputKind::Ltc, FrameRate::Fps25});
    OutputEngine engine = started(legs);
    double now = 0.0;
    for (auto _ : state) {
        now += 0.04;
        auto position = engine.position_now_for(OutputKind::Ltc, device, now);
        benchmark::DoNotOptimize(position);
    }
}
BENCHMARK(BM_PositionNowFor);

void BM_NoteEmittedFor(benchmark::State& state) {
    const std::string device = "Built-in Output (MacBook Pro Speakers)";
    OutputEngine engine = started({OutputLeg{device, OutputKind::Ltc, FrameRate::Fps25}});
    const brenovalt_mtc::Timecode tc{FrameRate::Fps25, 1, 0, 0, 0};
    double position = 3600000.0;
    for (auto _ : state) {
        position += 40.0;
        engine.note_emitted_for(OutputKind::Ltc, device, tc, position);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_NoteEmittedFor);

}  // namespace

BENCHMARK_MAIN();
