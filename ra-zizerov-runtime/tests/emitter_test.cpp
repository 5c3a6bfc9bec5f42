#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "bv_gateway_runtime/emitter.hpp"
#include "midi_test_support.hpp"
#include "common_test_support/log_capture.hpp"

namespace {

namespace emitter = bv_gateway_runtime::emitter;
using bv_gateway_core::MidiEvent;
using Bytes = std::vector<std::uint8_t>;
using test_support::SetClock;

MidiEvent quarter_frame(std::string leg, double due, std::uint8_t data) {
    MidiEvent event;
    event.output_id = std::move(leg);
    event.due_ref_ms = due;
    event.data[0] = data;
    return event;
}

// A sink that records what it was sent, failing while told to.
class RecordingSink final : public bv_gateway_runtime::midi::MidiSink {
public:
    struct Record {
        std::vector<Bytes> sent;
        bool failing = false;
        bv_gateway_runtime::midi::PortCondition condition = bv_gateway_runtime::midi::PortCondition::Serving;
        std::uint64_t late_drops = 0;
        std::optional<double> lead;  // set: the sink places messages itself
    };
    RecordingSink(std::string name, std::shared_ptr<Record> record)
        : name_(std::move(name)), record_(record) {}
    common::Status send(std::span<const std::uint8_t> message) override {
        if (record_->failing) return common::Error("MIDI send failed: error sending MIDI message to port");
        record_->sent.emplace_back(message.begin(), message.end());
        return common::ok();
    }
    [[nodiscard]] const std::string& name() const override { return name_; }
    [[nodiscard]] bv_gateway_runtime::midi::PortCondition condition() const override { return record_->condition; }
    [[nodiscard]] std::uint64_t late_drops() const override { return record_->late_drops; }
    [[nodiscard]] std::optional<double> schedule_lead_ms() const override { return record_->lead; }

private:
    std::string name_;
    std::shared_ptr<Record> record_;
};

// Hands out scripted events by due time; each batch may also change the
// sinks' failure state before the loop sends it.
class ScriptedEvents final : public emitter::EventSource {
public:
    explicit ScriptedEvents(std::vector<MidiEvent> events) : pending_(std::move(events)) {}
    std::optional<double> pop_due(double now, std::vector<MidiEvent>& out) override {
        ++polls;
        out.clear();
        std::vector<MidiEvent> later;
        for (auto& event : pending_)
            (event.due_ref_ms <= now ? out : later).push_back(event);
        pending_ = std::move(later);
        if (on_batch && !out.empty()) on_batch(batches++);
        std::optional<double> next;
        for (const auto& event : pending_)
            next = std::min(next.value_or(event.due_ref_ms), event.due_ref_ms);
        return next;
    }
    void rejoin(double at) override { rejoins.push_back(at); }
    int polls = 0;
    int batches = 0;
    std::vector<double> rejoins;
    std::function<void(int)> on_batch;

private:
    std::vector<MidiEvent> pending_;
};

// Sleeps and yields move the test clock; the run stops when the clock passes
// `end` (or at a sleep the test chooses).
class ClockPacer final : public emitter::Pacer {
public:
    ClockPacer(SetClock& clock, std::atomic<bool>& stop, double end)
        : clock_(clock), stop_(stop), end_(end) {}
    void sleep(std::chrono::microseconds duration) override {
        sleeps.push_back(duration.count() / 1000.0);
        clock_.advance(duration.count() / 1000.0);
        after_step();
    }
    void yield() override {
        ++yields;
        clock_.advance(0.25);
        after_step();
    }
    std::vector<double> sleeps;
    int yields = 0;
    std::function<void()> on_step;

private:
    void after_step() {
        if (on_step) on_step();
        if (clock_.now_ref_ms().value_or(0.0) > end_) stop_.store(true);
    }
    SetClock& clock_;
    std::atomic<bool>& stop_;
    double end_;
};

struct EmitterRun {
    std::vector<std::shared_ptr<RecordingSink::Record>> records;
    std::vector<std::unique_ptr<bv_gateway_runtime::midi::MidiSink>> sinks;
    SetClock clock{0.0};
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> failures{0};
    std::atomic<bv_gateway_runtime::midi::PortCondition> condition{bv_gateway_runtime::midi::PortCondition::Serving};
    emitter::SharedJitter jitter{"stats lock"};

    explicit EmitterRun(const std::vector<std::string>& names) {
        for (const auto& name : names) {
            records.push_back(std::make_shared<RecordingSink::Record>());
            sinks.push_back(std::make_unique<RecordingSink>(name, records.back()));
        }
    }
    void go(ScriptedEvents& events, ClockPacer& pacer) {
        emitter::run_loop(events, clock, std::move(sinks), stop, &jitter, failures, &condition, pacer);
    }
};

TEST(Emitter, RoutesByOutputIdOrEverythingToTheOnlySink) {
    {
        EmitterRun run({"A"});
        ScriptedEvents events({quarter_frame("B", 1.0, 0x12)});
        ClockPacer pacer(run.clock, run.stop, 100.0);
        run.go(events, pacer);
        EXPECT_EQ(run.records[0]->sent, (std::vector<Bytes>{{0xF1, 0x12}}));
    }
    {
        EmitterRun run({"A", "B"});
        MidiEvent full = quarter_frame("B", 2.0, 0);
        full.full_frame = true;
        full.data = {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0x00, 0x00, 0x00, 0xF7};
        ScriptedEvents events({quarter_frame("A", 1.0, 0x01), full, quarter_frame("C", 3.0, 0x02)});
        test_support::LogCapture logs;
        run.failures = 9;
        ClockPacer pacer(run.clock, run.stop, 100.0);
        run.go(events, pacer);
        EXPECT_EQ(run.records[0]->sent, (std::vector<Bytes>{{0xF1, 0x01}}));
        EXPECT_EQ(run.records[1]->sent, (std::vector<Bytes>{Bytes(full.data.begin(), full.data.end())}));
        EXPECT_NE(logs.all_text().find(
                      "warning bv_gateway_runtime::emitter: no MIDI sink for leg 'C' — event dropped"),
                  std::string::npos)
            << logs.all_text();
        // The unroutable event is neither sent, counted nor recorded.
        EXPECT_EQ(run.failures.load(), 0u);
        EXPECT_EQ(run.jitter.lock()->samples.size(), 2u);
    }
}

TEST(Emitter, TheSharedCounterHoldsTheLongestRunOfFailuresAfterEachBatch) {
    // Batches: 4 failing events to A; then one success to A; then B fails
    // twice while A succeeds; then a batch for A alone while B still counts 2.
    EmitterRun run({"A", "B"});
    std::vector<MidiEvent> script;
    for (int i = 0; i < 4; ++i)
        script.push_back(quarter_frame("A", 10.0 + i * 10.0, 0));
    script.push_back(quarter_frame("A", 50.0, 0));
    script.push_back(quarter_frame("B", 60.0, 0));
    script.push_back(quarter_frame("B", 70.0, 0));
    script.push_back(quarter_frame("A", 80.0, 0));
    ScriptedEvents events(script);
    std::vector<std::uint32_t> after_batch;
    events.on_batch = [&](int batch) {
        if (batch > 0) after_batch.push_back(run.failures.load());
        run.records[0]->failing = batch < 4;
        run.records[1]->failing = batch == 5 || batch == 6;
    };
    ClockPacer pacer(run.clock, run.stop, 200.0);
    auto* failures = &run.failures;
    run.go(events, pacer);
    after_batch.push_back(failures->load());
    EXPECT_EQ(after_batch, (std::vector<std::uint32_t>{1, 2, 3, 4, 0, 1, 2, 2}));
}

// A sink that fails for 25 s, then succeeds, then fails again: the log holds
// the first error in full, a count every 10 s, and one line on recovery,
// while the counter still counts every failure.
TEST(Emitter, ASinkThatKeepsFailingLogsItsFirstErrorThenACountEveryTenSeconds) {
    EmitterRun run({"A"});
    std::vector<MidiEvent> script;
    constexpr int kFailing = 625;  // one event every 40 ms for 25 s
    for (int i = 0; i < kFailing + 3; ++i)
        script.push_back(quarter_frame("A", 10.0 + i * 40.0, 0));
    ScriptedEvents events(script);
    events.on_batch = [&](int batch) { run.records[0]->failing = batch < kFailing || batch > kFailing + 1; };
    test_support::LogCapture logs;
    ClockPacer pacer(run.clock, run.stop, 10.0 + (kFailing + 3) * 40.0);
    auto* failures = &run.failures;
    run.go(events, pacer);

    std::vector<std::string> lines;
    for (const auto& line : logs.lines())
        if (line.target == "bv_gateway_runtime::emitter" && line.level >= spdlog::level::info)
            lines.push_back(line.text);
    const std::string error = "MIDI send failed: error sending MIDI message to port";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "MIDI send error on A: " + error,
                         "MIDI send error on A: 250 more failed sends since the last report (" + error + ")",
                         "MIDI send error on A: 250 more failed sends since the last report (" + error + ")",
                         "MIDI sends on A succeed again after 625 failed sends",
                         "MIDI send error on A: " + error,
                     }));
    EXPECT_EQ(failures->load(), 1u);
}

TEST(Emitter, ABatchWithoutEventsLeavesTheCounterAlone) {
    EmitterRun run({"A"});
    run.failures = 7;
    ScriptedEvents events({});
    ClockPacer pacer(run.clock, run.stop, 100.0);
    run.go(events, pacer);
    EXPECT_EQ(run.failures.load(), 7u);
    EXPECT_GT(events.polls, 1);
}

TEST(Emitter, WithoutTimeItSendsNothingAndLooksEveryFiftyMilliseconds) {
    EmitterRun run({"A"});
    run.clock.set(std::nullopt);
    ScriptedEvents events({quarter_frame("A", -1e9, 0)});
    int sleeps = 0;
    ClockPacer pacer(run.clock, run.stop, 100.0);
    pacer.on_step = [&] {
        if (++sleeps == 3) run.stop = true;
    };
    run.go(events, pacer);
    EXPECT_EQ(pacer.sleeps, (std::vector<double>{50.0, 50.0, 50.0}));
    EXPECT_EQ(events.polls, 0);
    EXPECT_TRUE(run.records[0]->sent.empty());
}

TEST(Emitter, SleepsInSlicesUntilFiveMillisecondsAheadThenSpinsToTheDueTime) {
    EmitterRun run({"A"});
    ScriptedEvents events({quarter_frame("A", 100.0, 0x10)});
    ClockPacer pacer(run.clock, run.stop, 100.0);
    run.go(events, pacer);
    // Then, with nothing left to do, the idle sleep after which the run ends.
    EXPECT_EQ(pacer.sleeps, (std::vector<double>{25.0, 25.0, 25.0, 20.0, 25.0}));
    EXPECT_EQ(pacer.yields, 20);  // 5 ms in 0.25 ms steps
    ASSERT_EQ(run.records[0]->sent.size(), 1u);
    const auto samples = run.jitter.lock()->samples;
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0], 0.0);
}

// A sink that places messages at their due instants itself gets each one
// ahead of time, with how far ahead it is due, and the loop never spins.
TEST(Emitter, ASchedulingSinkGetsEventsAheadWhileTheLoopOnlySleeps) {
    struct Scheduled {
        Bytes message;
        double due_in_ms;
    };
    class SchedulingSink final : public bv_gateway_runtime::midi::MidiSink {
    public:
        common::Status send(std::span<const std::uint8_t>) override {
            ADD_FAILURE() << "a scheduling sink is never sent to at once";
            return common::ok();
        }
        [[nodiscard]] const std::string& name() const override { return name_; }
        [[nodiscard]] std::optional<double> schedule_lead_ms() const override { return 5.0; }
        common::Status send_due(std::span<const std::uint8_t> message, double due_in_ms) override {
            handed->push_back({Bytes(message.begin(), message.end()), due_in_ms});
            return common::ok();
        }
        std::shared_ptr<std::vector<Scheduled>> handed = std::make_shared<std::vector<Scheduled>>();

    private:
        std::string name_ = "A";
    };
    EmitterRun run({});
    auto sink = std::make_unique<SchedulingSink>();
    const auto handed = sink->handed;
    run.sinks.push_back(std::move(sink));
    ScriptedEvents events({quarter_frame("A", 100.0, 0x10), quarter_frame("A", 130.0, 0x21),
                           quarter_frame("A", 140.0, 0x32)});
    ClockPacer pacer(run.clock, run.stop, 120.0);
    run.go(events, pacer);
    // An event must be handed over 25 ms ahead (the sink's 5 ms and 20 ms for
    // the loop's own wake-up); each wake-up hands over what falls due within
    // 25 ms more, and the loop sleeps in between, at most 25 ms at a time.
    ASSERT_EQ(handed->size(), 3u);
    EXPECT_EQ((*handed)[0].message, (Bytes{0xF1, 0x10}));
    EXPECT_EQ((*handed)[1].message, (Bytes{0xF1, 0x21}));
    EXPECT_EQ((*handed)[2].message, (Bytes{0xF1, 0x32}));
    EXPECT_EQ((*handed)[0].due_in_ms, 50.0);  // polled at 50
    EXPECT_EQ((*handed)[1].due_in_ms, 30.0);  // polled at 100, with the one due at 140
    EXPECT_EQ((*handed)[2].due_in_ms, 40.0);
    EXPECT_EQ(pacer.yields, 0);
    EXPECT_EQ(pacer.sleeps, (std::vector<double>{25.0, 25.0, 25.0, 25.0, 25.0}));
    EXPECT_EQ(run.jitter.lock()->samples, (std::vector<double>{-50.0, -30.0, -40.0}));
}

// A quarter frame every 10 ms from 0 to `last`, its data byte its due time / 10.
std::vector<MidiEvent> every_ten_ms(int last) {
    std::vector<MidiEvent> events;
    for (int due = 0; due <= last; due += 10)
        events.push_back(quarter_frame("A", due, static_cast<std::uint8_t>(due / 10)));
    return events;
}

std::size_t lines_with(const test_support::LogCapture& logs, spdlog::level::level_enum level,
                       const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : logs.lines())
        count += line.level == level && line.target == "bv_gateway_runtime::emitter" && line.text == text ? 1 : 0;
    return count;
}

std::vector<int> sent_dues(const RecordingSink::Record& record) {
    std::vector<int> dues;
    for (const auto& message : record.sent)
        dues.push_back(message.at(1) * 10);
    return dues;
}

// While a sink's server runs no cycles nothing is queued for it (a burst of
// stale timecode once it runs again) and the fault shows at once, also with
// nothing due; once it runs again the timeline rejoins at the position then.
TEST(Emitter, AStalledSinkGetsNothingThenTheTimelineRejoinsWhenItRunsAgain) {
    using bv_gateway_runtime::midi::PortCondition;
    EmitterRun run({"A"});
    ScriptedEvents events(every_ten_ms(200));
    ClockPacer pacer(run.clock, run.stop, 210.0);
    std::vector<PortCondition> published_while_stalled;
    pacer.on_step = [&] {
        const double now = run.clock.now_ref_ms().value_or(0.0);
        run.records[0]->condition = now >= 52.0 && now < 121.0 ? PortCondition::Stalled : PortCondition::Serving;
        if (now >= 60.0 && now < 121.0) published_while_stalled.push_back(run.condition.load());
    };
    test_support::LogCapture logs;
    run.go(events, pacer);

    const auto dues = sent_dues(*run.records[0]);
    std::vector<int> expected;
    for (int due = 0; due <= 200; due += 10) {
        if (due <= 50 || due >= 130) expected.push_back(due);
    }
    EXPECT_EQ(dues, expected);
    ASSERT_EQ(events.rejoins.size(), 1u);
    EXPECT_GE(events.rejoins[0], 121.0);
    EXPECT_LT(events.rejoins[0], 130.0);
    ASSERT_FALSE(published_while_stalled.empty());
    for (const auto condition : published_while_stalled)
        EXPECT_EQ(condition, PortCondition::Stalled);
    EXPECT_EQ(run.condition.load(), PortCondition::Serving);
    EXPECT_EQ(run.failures.load(), 0u);
    EXPECT_EQ(lines_with(logs, spdlog::level::warn,
                         "MIDI output A stalled: its server runs no cycles — its timecode is held back until "
                         "they return"),
              1u)
        << logs.all_text();
    EXPECT_EQ(lines_with(logs, spdlog::level::info,
                         "MIDI output A runs again after 0.1 s; 7 stale events dropped — rejoining the timeline "
                         "at the current position"),
              1u)
        << logs.all_text();
}

// A destination or server that is gone shows before anything is due, as
// when an output is armed for a start well ahead.
TEST(Emitter, ALostSinkShowsWithNothingDue) {
    using bv_gateway_runtime::midi::PortCondition;
    EmitterRun run({"A"});
    run.records[0]->condition = PortCondition::Lost;
    ScriptedEvents events({});
    ClockPacer pacer(run.clock, run.stop, 60.0);
    run.go(events, pacer);
    EXPECT_EQ(run.condition.load(), PortCondition::Lost);
    EXPECT_TRUE(events.rejoins.empty());
}

// A sink that dropped stale messages after a stall too short to be noticed
// makes the timeline rejoin once (the engine starts the fresh sequence after
// what it already handed out).
TEST(Emitter, StaleMessagesDroppedByASchedulingSinkMakeTheTimelineRejoin) {
    EmitterRun run({"A"});
    run.records[0]->lead = 5.0;
    ScriptedEvents events(every_ten_ms(300));
    ClockPacer pacer(run.clock, run.stop, 200.0);
    pacer.on_step = [&] {
        if (run.clock.now_ref_ms().value_or(0.0) >= 100.0) run.records[0]->late_drops = 3;
    };
    test_support::LogCapture logs;
    run.go(events, pacer);
    EXPECT_EQ(events.rejoins, (std::vector<double>{100.0}));
    EXPECT_EQ(lines_with(logs, spdlog::level::warn,
                         "MIDI output A: 3 stale events dropped — rejoining the timeline at the current position"),
              1u)
        << logs.all_text();
}

TEST(Emitter, AnOverdueEventGoesOutAtTheNextPollWithItsLateness) {
    EmitterRun run({"A"});
    run.clock.set(40.0);
    ScriptedEvents events({quarter_frame("A", 10.0, 0x00), quarter_frame("A", 30.0, 0x10)});
    ClockPacer pacer(run.clock, run.stop, 60.0);
    run.go(events, pacer);
    EXPECT_EQ(run.records[0]->sent.size(), 2u);
    EXPECT_EQ(run.jitter.lock()->samples, (std::vector<double>{30.0, 10.0}));
    EXPECT_EQ(events.polls, 1);
    EXPECT_EQ(pacer.yields, 0);
}

TEST(Emitter, AStopDuringASleepEndsTheLoopWithoutAnotherPoll) {
    EmitterRun run({"A"});
    ScriptedEvents events({quarter_frame("A", 1000.0, 0)});
    ClockPacer pacer(run.clock, run.stop, 1e9);
    pacer.on_step = [&] { run.stop = true; };
    run.go(events, pacer);
    EXPECT_EQ(events.polls, 1);
    EXPECT_EQ(pacer.sleeps.size(), 1u);
}

TEST(Emitter, NoSinksMeansNoLoop) {
    EmitterRun run({});
    ScriptedEvents events({quarter_frame("A", 0.0, 0)});
    ClockPacer pacer(run.clock, run.stop, 100.0);
    run.go(events, pacer);
    EXPECT_EQ(events.polls, 0);
}

TEST(JitterStats, SummaryTakesMagnitudesInTotalOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        std::vector<double> samples;
        std::optional<std::tuple<double, double, double>> summary;
    };
    const std::vector<Row> table = {
        {{}, std::nullopt},
        {{-3.0, 1.0, 2.0}, std::tuple{2.0, 2.0, 3.0}},
        {{-0.75}, std::tuple{0.75, 0.75, 0.75}},
        // p50 at floor(99 × 0.5) = 49, p99 at floor(99 × 0.99) = 98.
        {[] {
             std::vector<double> v;
             for (int i = 100; i >= 1; --i)
                 v.push_back(i % 2 ? -i : i);
             return v;
         }(),
         std::tuple{50.0, 99.0, 100.0}},
    };
    for (const auto& row : table) {
        emitter::JitterStats stats{row.samples};
        EXPECT_EQ(stats.summary(), row.summary) << ::testing::PrintToString(row.samples);
    }
    emitter::JitterStats with_nan{{1.0, nan, -2.0}};
    auto summary = with_nan.summary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(std::get<0>(*summary), 2.0);
    EXPECT_EQ(std::get<1>(*summary), 2.0);
    EXPECT_TRUE(std::isnan(std::get<2>(*summary)));
}

// A failure leaving the code that started the loop's thread stops and joins
// it, instead of destroying it joinable (which ends the process); the
// ordinary end, which joins first, leaves the guard nothing to do.
TEST(EmitterThread, AnExceptionStopsAndJoinsTheLoopsThread) {
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::thread loop;
    try {
        loop = std::thread([&] {
            while (!stop.load()) std::this_thread::yield();
            ended.store(true);
        });
        const emitter::JoinOnExit join_on_exit(loop, stop);
        throw std::runtime_error("session failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(loop.joinable());
    EXPECT_TRUE(ended.load());

    std::atomic<bool> other_stop{false};
    std::thread joined([&] {
        while (!other_stop.load()) std::this_thread::yield();
    });
    {
        const emitter::JoinOnExit join_on_exit(joined, other_stop);
        other_stop.store(true);
        joined.join();
    }
    EXPECT_FALSE(joined.joinable());
}

}  // namespace
